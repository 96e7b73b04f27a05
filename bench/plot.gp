# Idle CPU and relay p99 of the hub and of the bare polling loop against the
# population, from results.dat (written by solvantrix-bench).
set terminal pngcairo size 1000,420 font ",10"
set output "capacity.png"
set multiplot layout 1,2 title "Solvantrix hub against a bare polling loop of the same structure"
set key top left
set grid
set xlabel "clients"
set xtics (128, 512, 1024)
set xrange [0:1100]
set yrange [0:*]
set ylabel "idle CPU (% of one core)"
set title "Idle CPU, every client pinging every 5 s"
plot "results.dat" using 1:2 with linespoints lw 2 pt 7 title "hub", \
     "" using 1:3 with linespoints lw 2 pt 5 dt 2 title "baseline"
set ylabel "relay p99 (ms)"
set title "Chat relay latency, 99th percentile"
plot "results.dat" using 1:4 with linespoints lw 2 pt 7 title "hub", \
     "" using 1:5 with linespoints lw 2 pt 5 dt 2 title "baseline"
unset multiplot
