#!/usr/bin/env bash
# make test-windows: builds the Windows zip and runs, under Wine, the
# in-process tests built for Windows, then the real-binary tests (the Linux
# test programs) against the solvantrix-hub.exe unpacked from the zip.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-6}
BUILD_WINDOWS=${BUILD_WINDOWS:-build/windows}
ROOT=$PWD
# ok / not ok per check, cleanups at exit, "test-windows: N passed, N failed".
. tests/lib/checks.sh

scripts/install-deps.sh windows
scripts/install-deps.sh test
make --no-print-directory windows JOBS="$JOBS" BUILD_WINDOWS="$BUILD_WINDOWS"

# Debian's wine64 puts its loader and server here, not on the PATH.
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEPREFIX=$ROOT/$BUILD_WINDOWS/wine-prefix
# The server below needs the prefix directory before wineboot fills it.
mkdir -p "$WINEPREFIX"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# The server stays up across all the programs of the run, and ends with it;
# a service test that failed half-way leaves no service behind.
SERVICE_NAME=SolvantrixTest$$
service_dir=$ROOT/$BUILD_WINDOWS/service
# The service's data folder, by default under C:\ProgramData of the prefix.
service_data="$WINEPREFIX/drive_c/ProgramData/Solvantrix Hub/$SERVICE_NAME"
remove_test_service() {
  if [ -x "$service_dir/solvantrix-hub.exe" ]; then
    for name in "$SERVICE_NAME" "${SERVICE_NAME}Taken"; do
      "$WINE" "$service_dir/solvantrix-hub.exe" --remove-service --name "$name" >/dev/null 2>&1 || true
    done
  fi
}
on_exit 'remove_test_service; "$WINESERVER" -k >/dev/null 2>&1 || true'
# A server of the prefix left running (by an earlier run or by hand) is
# ended first.
"$WINESERVER" -k >/dev/null 2>&1 || true
"$WINESERVER" -w
"$WINESERVER" -p
"$WINE" wineboot --init >/dev/null 2>&1

# The zip holds exactly what a Windows user needs.
version=$(sed -n 's/^project(solvantrix_hub VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip=$BUILD_WINDOWS/solvantrix-hub-$version-win64.zip
unpacked=$BUILD_WINDOWS/unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$ROOT/$zip")
listing=$(cd "$unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
expected="LICENSE.txt README.txt database.db share/catalogue.sql share/www/index.html share/www/status.xsl solvantrix-client.exe solvantrix-hub-ctl.exe solvantrix-hub-prepare.exe solvantrix-hub.exe www/index.html www/status.xsl "
same_text zip_listing "$expected" "$listing"
tables=$(sqlite3 "$unpacked/database.db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;" | tr '\n' ' ')
same_text zip_catalogue_tables "bans crosslinks productids " "$tables"
for file in share/catalogue.sql share/www/index.html share/www/status.xsl www/index.html www/status.xsl; do
  check "zip_$file" cmp "$unpacked/$file" "share/${file#share/}"
done
check zip_licence_crlf cmp "$unpacked/LICENSE.txt" <(sed 's/$/\r/' LICENSE)
# Each program's exact import list: only DLLs that Windows itself ships
# (everything else is linked in), and none that loads user32, since a process
# with user32 is no longer sent the logoff and shutdown events. A DLL added
# or gone fails here.
imports_of() {
  x86_64-w64-mingw32-objdump -p "$unpacked/$1.exe" | sed -n 's/.*DLL Name: //p' | tr 'a-z' 'A-Z' | LC_ALL=C sort | tr '\n' ' '
}
for expected_imports in "solvantrix-hub:KERNEL32.DLL MSVCRT.DLL WS2_32.DLL " \
                        "solvantrix-client:KERNEL32.DLL MSVCRT.DLL WS2_32.DLL " \
                        "solvantrix-hub-ctl:KERNEL32.DLL MSVCRT.DLL WS2_32.DLL " \
                        "solvantrix-hub-prepare:KERNEL32.DLL MSVCRT.DLL "; do
  program=${expected_imports%%:*}
  same_text "${program}_imports" "${expected_imports#*:}" "$(imports_of "$program")"
done

# The first-run step under Wine: in the unpacked folder it finds everything
# in place and says nothing; there, a deleted catalogue and deleted www\
# files come back from share\; in an empty folder it makes the catalogue
# and copies www/ from the folder it is told (Wine shows / as drive Z:).
out=$(cd "$unpacked" && "$WINE" ./solvantrix-hub-prepare.exe)
same_text prepare_in_unpacked_folder_silent "" "$out"
restored=$BUILD_WINDOWS/restored
rm -rf "$restored" && cp -r "$unpacked" "$restored"
rm "$restored/database.db" "$restored/www/index.html" "$restored/www/status.xsl"
out=$(cd "$restored" && "$WINE" ./solvantrix-hub-prepare.exe | tr -d '\r')
expected_out="Created database.db from share/catalogue.sql.
Copied share/www/index.html to www/index.html.
Copied share/www/status.xsl to www/status.xsl."
same_text prepare_restores "$expected_out" "$out"
tables=$(sqlite3 "$restored/database.db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;" | tr '\n' ' ')
same_text prepare_restored_catalogue_tables "bans crosslinks productids " "$tables"
check prepare_restored_index cmp "$restored/www/index.html" share/www/index.html
check prepare_restored_stylesheet cmp "$restored/www/status.xsl" share/www/status.xsl
fresh=$BUILD_WINDOWS/prepared
rm -rf "$fresh" && mkdir -p "$fresh"
(cd "$fresh" && "$WINE" "$ROOT/$unpacked/solvantrix-hub-prepare.exe" --share "Z:$ROOT/$unpacked/share" . >/dev/null)
tables=$(sqlite3 "$fresh/database.db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;" | tr '\n' ' ')
same_text prepare_fresh_catalogue_tables "bans crosslinks productids " "$tables"
check prepare_fresh_index cmp "$fresh/www/index.html" share/www/index.html
check prepare_fresh_stylesheet cmp "$fresh/www/status.xsl" share/www/status.xsl
# Text is UTF-8 whatever the system's ANSI code page (the programs carry a
# manifest that says so): a folder named Café on the command line is made
# under that name and named so in the lines, in UTF-8.
utf8_dir=$BUILD_WINDOWS/utf8
rm -rf "$utf8_dir" && mkdir -p "$utf8_dir"
out=$(cd "$utf8_dir" && "$WINE" "$ROOT/$unpacked/solvantrix-hub-prepare.exe" --share "Z:$ROOT/$unpacked/share" Café | tr -d '\r')
expected_out="Created Café/database.db from Z:$ROOT/$unpacked/share/catalogue.sql.
Copied Z:$ROOT/$unpacked/share/www/index.html to Café/www/index.html.
Copied Z:$ROOT/$unpacked/share/www/status.xsl to Café/www/status.xsl."
same_text prepare_utf8_folder "$expected_out" "$out"
tables=$(sqlite3 "$utf8_dir/Café/database.db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;" | tr '\n' ' ')
same_text prepare_utf8_catalogue_tables "bans crosslinks productids " "$tables"

# In-process tests, built for Windows, run under Wine (ctest runs them, and
# lists them at build time, through the emulator).
cmake -S . -B build/windows-tests -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$WINE" -DCMAKE_BUILD_TYPE=Debug -DSOLVANTRIX_WERROR=ON >/dev/null
cmake --build build/windows-tests -j "$JOBS"
check in_process_tests_under_wine bash -c 'cd build/windows-tests && ctest --output-on-failure -j "$1"' - "$JOBS"
# Wine gives a program a console only when it starts on a terminal: the
# console test once more, on the terminal script(1) makes.
console_out=$ROOT/build/windows-tests/console-test.out
if script -qec "SOLVANTRIX_TEST_CONSOLE=1 '$WINE' '$ROOT/build/windows-tests/tests/platform/platform_tests.exe' \
  --gtest_filter='WindowsConsole.*' >'$console_out' 2>&1" /dev/null </dev/null >/dev/null 2>&1; then
  check console_test_ran_on_a_terminal \
    grep -q '^\[       OK \] WindowsConsole\.QuickEditOffAndUtf8WhileTheProgramRuns' "$console_out"
  check client_console_back_after_ctrl_c_on_a_terminal \
    grep -q '^\[       OK \] WindowsConsole\.ClientPutsTheConsoleBackOnCtrlC' "$console_out"
else
  not_ok console_test_on_a_terminal "failed; its output: $(cat "$console_out")"
fi

# Chat typed at a console: the Windows client on the terminal script(1)
# makes, in a group with Alice (the Linux client) on a Linux hub of its own.
# What is typed reaches the hub and Alice byte for byte, letters beyond
# ASCII too; Ctrl-C leaves the group. (Wine's console takes no Ctrl-Z from a
# terminal: the in-process test covers Ctrl-Z Enter.)
# Whether the terminal output in FILE holds TEXT, both without spaces: Wine's
# console draws text with escape sequences, spaces as cursor moves.
terminal_shows() { sed 's/\x1b\[[?0-9;]*[A-Za-z]//g; s/ //g' "$1" | grep -qF "${2// /}"; }
chat_at_console() {
  local dir=$ROOT/build/windows-tests/chat hub_pid alice_pid typist_pid port
  rm -rf "$dir" && mkdir -p "$dir/www" && cp "$ROOT/$unpacked/database.db" "$dir/"
  (cd "$dir" && exec "$ROOT/build/windows-e2e/solvantrix-hub" --listen 127.0.0.1:0 >hub.log 2>&1) &
  hub_pid=$!
  on_exit "kill $hub_pid 2>/dev/null || true"
  within 10 grep -q 'TCP Port' "$dir/hub.log" || { not_ok chat_at_console "the hub did not start"; return; }
  port=$(sed -n 's/^Listening for Connections on TCP Port \([0-9]*\)\.$/\1/p' "$dir/hub.log")
  mkfifo "$dir/alice-in" "$dir/typed"
  exec 5<>"$dir/alice-in" 6<>"$dir/typed"
  "$ROOT/build/windows-e2e/solvantrix-client" -p "$port" -s 127.0.0.7 -n Alice chat red <"$dir/alice-in" >"$dir/alice.out" 2>&1 &
  alice_pid=$!
  within 10 grep -q 'Alice.*joined' "$dir/hub.log" || { not_ok chat_at_console "Alice did not join"; return; }
  LC_ALL=C.UTF-8 timeout 60 script -qec "'$WINE' '$ROOT/$unpacked/solvantrix-client.exe' -p $port -s 127.0.0.8 -n Zoë chat red" \
    /dev/null <"$dir/typed" >"$dir/zoe.out" 2>&1 &
  typist_pid=$!
  within 20 grep -q 'Zoë.*joined' "$dir/hub.log" || { not_ok chat_at_console "Zoë did not join"; return; }
  # Typing starts once the client shows the group's host, which it prints
  # from its reading loop: keys that reach Wine's console before the client
  # reads it can be lost, and the machine may be busy.
  within 30 terminal_shows "$dir/zoe.out" 'host 02:00:7F:00:00:07' \
    || { not_ok chat_at_console "Zoë's client did not show the host"; return; }
  printf 'Grüße\r' >&6
  within 20 grep -q 'sent "Grüße"' "$dir/hub.log" || { not_ok chat_at_console "Grüße did not reach the hub"; return; }
  printf 'Zoë\r' >&6
  within 20 grep -q 'sent "Zoë"' "$dir/hub.log" || { not_ok chat_at_console "Zoë did not reach the hub"; return; }
  printf '\003' >&6
  within 30 grep -q 'Zoë.*stopped playing' "$dir/hub.log" || { not_ok chat_at_console "Ctrl-C did not end Zoë"; return; }
  wait "$typist_pid" || true
  kill -INT "$hub_pid" && wait "$hub_pid" || true
  exec 5>&- 6>&-
  wait "$alice_pid" || true
  local zoe="Zoë (MAC: 02:00:7F:00:00:08 - IP: 127.0.0.8)"
  same_text chat_at_console_reaches_the_hub "$zoe sent \"Grüße\" to 1 players in ABCD12345 group red.
$zoe sent \"Zoë\" to 1 players in ABCD12345 group red.
$zoe left ABCD12345 group red.
$zoe stopped playing ABCD12345." "$(grep '^Zoë' "$dir/hub.log" | grep -v 'started playing\|joined')"
  same_text chat_at_console_reaches_alice "peer $zoe
chat Zoë: Grüße
chat Zoë: Zoë
left 127.0.0.8 (Zoë)" "$(sed -n '/^peer Zo/,/^left/p' "$dir/alice.out")"
}

# The control pipe of the Windows hub, through the Windows operators'
# client: a command answered, an announce that reaches the player byte for
# byte, an error with status 1, and the operator named in the log by the
# account that Wine gives (COMPUTERNAME\USERNAME). The hub's pipe is the
# name the guides give (--control solvantrix-hub), which the client reaches
# without --socket; the prefix's server is this run's own, so no other hub
# holds it.
control_pipe_under_wine() {
  local dir=$ROOT/build/windows-tests/control pipe=solvantrix-hub hub_pid alice_pid port out account
  rm -rf "$dir" && mkdir -p "$dir/www" && cp "$ROOT/$unpacked/database.db" "$dir/"
  out=$("$WINE" "$ROOT/$unpacked/solvantrix-hub-ctl.exe" --help | tr -d '\r' | grep 'unless given')
  same_text control_pipe_default_in_help "turn. PATH is \\\\.\\pipe\\solvantrix-hub unless given. Commands:" "$out"
  out=$("$WINE" "$ROOT/$unpacked/solvantrix-hub-ctl.exe" show info 2>&1 | tr -d '\r' || true)
  same_text control_pipe_default_name "solvantrix-hub-ctl: cannot connect to '\\\\.\\pipe\\solvantrix-hub': File not found" "$out"
  (cd "$dir" && exec "$WINE" "$ROOT/$unpacked/solvantrix-hub.exe" --listen 127.0.0.1:0 --control "$pipe" >hub.log 2>&1) &
  hub_pid=$!
  on_exit "kill $hub_pid 2>/dev/null || true"
  within 20 grep -q 'Control Socket' "$dir/hub.log" || { not_ok control_pipe_under_wine "the hub did not start"; return; }
  port=$(sed -n 's/^Listening for Connections on TCP Port \([0-9]*\)\.\r$/\1/p' "$dir/hub.log")
  mkfifo "$dir/alice-in"
  exec 5<>"$dir/alice-in"
  "$ROOT/build/windows-e2e/solvantrix-client" -p "$port" -s 127.0.0.7 -n Alice chat red <"$dir/alice-in" >"$dir/alice.out" 2>&1 &
  alice_pid=$!
  within 10 grep -q 'Alice.*joined' "$dir/hub.log" || { not_ok control_pipe_under_wine "Alice did not join"; return; }
  out=$("$WINE" "$ROOT/$unpacked/solvantrix-hub-ctl.exe" --socket "$pipe" show games | od -c)
  same_text control_pipe_show_games "$(printf '# game\tplayers\tgroups\r\nABCD12345\t1\t1\r\n' | od -c)" "$out"
  out=$("$WINE" "$ROOT/$unpacked/solvantrix-hub-ctl.exe" show games | tr -d '\r')
  same_text control_pipe_by_default "$(printf '# game\tplayers\tgroups\nABCD12345\t1\t1')" "$out"
  out=$("$WINE" "$ROOT/$unpacked/solvantrix-hub-ctl.exe" --socket "\\\\.\\pipe\\$pipe" announce Back at noon. | tr -d '\r')
  same_text control_pipe_announce "Announced to 1 players." "$out"
  within 10 grep -q '^hub: Back at noon\.$' "$dir/alice.out"
  same_text control_pipe_announce_reaches_alice "hub: Back at noon." "$(grep '^hub:' "$dir/alice.out")"
  check control_pipe_error_is_status_1 bash -c '! "$1" "$2" --socket "$3" show users abc 2>/dev/null' - \
    "$WINE" "$ROOT/$unpacked/solvantrix-hub-ctl.exe" "$pipe"
  out=$("$WINE" "$ROOT/$unpacked/solvantrix-hub-ctl.exe" --socket "$pipe-none" show info 2>&1 | tr -d '\r' || true)
  same_text control_pipe_missing "solvantrix-hub-ctl: cannot connect to '\\\\.\\pipe\\$pipe-none': File not found" "$out"
  account=$("$WINE" cmd /c 'echo %COMPUTERNAME%\%USERNAME%' | tr -d '\r')
  same_text control_pipe_log "Control Socket at $pipe.
Operator account $account announced \"Back at noon.\" to 1 players." \
    "$(tr -d '\r' <"$dir/hub.log" | grep '^Control\|^Operator')"
  kill "$hub_pid" 2>/dev/null || true
  wait "$hub_pid" || true
  exec 5>&-
  wait "$alice_pid" || true
}

# Real-binary tests: the Linux test programs against the unpacked hub.
E2E_TESTS=(e2e_spine_tests e2e_capacity_tests e2e_login_tests e2e_groups_tests e2e_session_tests hostile_tests
  client_e2e_tests)
cmake -S . -B build/windows-e2e -DCMAKE_BUILD_TYPE=Debug -DSOLVANTRIX_WERROR=ON >/dev/null
cmake --build build/windows-e2e -j "$JOBS" --target "${E2E_TESTS[@]}" solvantrix-client solvantrix-hub
chat_at_console
control_pipe_under_wine
# The hub and the client unpacked from the zip, under Wine's loader.
export SOLVANTRIX_TEST_TARGET=wine:$ROOT/$unpacked
# Linux only: SIGTERM (Wine ends a program at once on it, as Windows has no
# such signal), and two floods whose pace Wine's socket layer cannot keep.
# Wine's server makes the Windows hub's sockets, in the network namespace it
# runs in: these tests get a server of their own in a namespace of their
# own, where the default port 27312 is free whatever listens on this
# machine; the run's own server starts again after them. wineboot starts
# the prefix's own programs first, so that they hold no test's output open
# (ctest waits for every holder of it).
"$WINESERVER" -k >/dev/null 2>&1 || true
"$WINESERVER" -w
check real_binary_tests_against_the_windows_hub unshare --net bash -c 'ip link set lo up && "$1" -p &&
  "$2" wineboot --init </dev/null >/dev/null 2>&1 &&
  (cd build/windows-e2e && ctest --output-on-failure -j "$3" \
    -R "^(Spine|Signals/StopSignal|Login|Endings/GoneMember|Session|HostileTest|ClientAgainstHub)\." \
    -E "Sigterm|HostileTest\.ClientsThatNeverRead|HostileTest\.ConnectionFloodFromMoreThan1024Addresses")
  status=$?; "$1" -k; "$1" -w; exit $status' - "$WINESERVER" "$WINE" "$JOBS"
"$WINESERVER" -p
"$WINE" wineboot --init </dev/null >/dev/null 2>&1

# The orderly shutdown of 1024 users in groups, in process under Wine: a
# figure against the 5 s Windows grants after a close event, not a test.
shutdown_dir=$ROOT/build/windows-tests/shutdown-time
rm -rf "$shutdown_dir" && mkdir -p "$shutdown_dir/www"
cp "$ROOT/$unpacked/database.db" "$shutdown_dir/"
(cd "$shutdown_dir" && "$WINE" "$ROOT/build/windows-tests/bench/solvantrix-shutdown-time.exe" >shutdown.log)

# The hub as a service of Wine's service manager: installed from its folder,
# started, a player in a group, stopped with the orderly shutdown's lines in
# the log file (CR LF) and the empty page, its state and exit code told to
# the manager at each step, removed.
# The service's steps build on each other: the first failure ends the run.
fail() {
  not_ok service_under_wine "$*"
  finish test-windows
  exit 1
}
# The manager's state, exit code and service exit code, as "STATE=1 ...",
# of the test's service or the one named second; asked again for a few
# seconds until it is the one expected (the first query after the prefix
# starts may come back empty).
service_state() {
  local state
  for _ in $(seq 100); do
    state=$("$WINE" sc query "${2:-$SERVICE_NAME}" | tr -d '\r' |
      sed -n 's/^ *\(STATE\|WIN32_EXIT_CODE\|SERVICE_EXIT_CODE\) *: *\([0-9]*\).*/\1=\2/p' | tr '\n' ' ')
    [ "$state" = "$1" ] && break
    sleep 0.1
  done
  printf '%s' "$state"
}
expect_state() { [ "$(service_state "$1")" = "$1" ] || fail "$2: $(service_state "$1")"; }
remove_test_service
# A server of its own: after "wineboot --init" (above), Wine's service
# manager times out starting any service.
"$WINESERVER" -k >/dev/null 2>&1 || true
"$WINESERVER" -w
"$WINESERVER" -p
# The data folders of earlier runs' services go too (they stay after a run,
# for a look at a failure).
rm -rf "$service_dir" "$WINEPREFIX/drive_c/ProgramData/Solvantrix Hub/SolvantrixTest"* && cp -r "$ROOT/$unpacked" "$service_dir"
# The service's control pipe is named after it.
out=$(cd "$service_dir" && "$WINE" ./solvantrix-hub.exe --install-service --name "$SERVICE_NAME" --listen 127.0.0.1:0 \
  --control "$SERVICE_NAME" 2>"$service_dir/install.err" | tr -d '\r')
[ "$out" = "Installed the service $SERVICE_NAME; it starts at boot, or now with: net start $SERVICE_NAME" ] ||
  fail "install printed: $out"
# Wine's manager keeps no SID type and no failure-actions flag; Windows'
# does, and says nothing.
same_text service_settings_wine_lacks "solvantrix-hub: this service manager keeps no setting for its own SID; the service runs without it
solvantrix-hub: this service manager keeps no setting for its restarts after an error; the service runs without it" \
  "$(tr -d '\r' <"$service_dir/install.err")"
# The configuration and the rights, read back through the API.
programs_folder="Z:$(printf '%s' "$service_dir" | tr / '\\')"
SOLVANTRIX_TEST_SERVICE=$SERVICE_NAME SOLVANTRIX_TEST_SERVICE_PROGRAMS=$programs_folder \
  "$WINE" "$ROOT/build/windows-tests/tests/platform/platform_tests.exe" \
  --gtest_filter='WindowsServiceInstalled.*' >"$service_dir/config.out" 2>&1 || true
check service_configuration_read_back \
  grep -q '^\[       OK \] WindowsServiceInstalled\.ConfigurationAndRights' "$service_dir/config.out"
for file in database.db www/index.html www/status.xsl; do
  check "service_data_$file" cmp "$service_data/$file" "$service_dir/$file"
done
# 1077: never started since it was installed.
expect_state "STATE=1 WIN32_EXIT_CODE=1077 SERVICE_EXIT_CODE=0 " installed
# Once: net may give up waiting on a slow start (and a second start would
# start a second process); the state below waits longer.
"$WINE" net start "$SERVICE_NAME" >/dev/null 2>&1 || true
log=$service_data/$SERVICE_NAME.log
for _ in $(seq 300); do grep -q 'TCP Port' "$log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^Listening for Connections on TCP Port \([0-9]*\)\.\r$/\1/p' "$log")
[ -n "$port" ] || fail "no first line in $log: $(cat "$log" 2>/dev/null)"
expect_state "STATE=4 WIN32_EXIT_CODE=0 SERVICE_EXIT_CODE=0 " started
# A second service on the same port cannot listen: it stops with the
# socket's error, 10048 (address in use), as its exit code.
out=$(cd "$service_dir" && "$WINE" ./solvantrix-hub.exe --install-service --name "${SERVICE_NAME}Taken" \
  --listen "127.0.0.1:$port" 2>/dev/null | tr -d '\r')
"$WINE" net start "${SERVICE_NAME}Taken" >/dev/null 2>&1 || true
taken="STATE=1 WIN32_EXIT_CODE=10048 SERVICE_EXIT_CODE=0 "
same_text service_exit_code_is_the_socket_error "$taken" "$(service_state "$taken" "${SERVICE_NAME}Taken")"
# Without its data folder it stops at once with the system's error, 2 (the
# file is not found).
rm -rf "${service_data}Taken"
"$WINE" net start "${SERVICE_NAME}Taken" >/dev/null 2>&1 || true
gone="STATE=1 WIN32_EXIT_CODE=2 SERVICE_EXIT_CODE=0 "
same_text service_exit_code_without_its_data_folder "$gone" "$(service_state "$gone" "${SERVICE_NAME}Taken")"
(cd "$service_dir" && "$WINE" ./solvantrix-hub.exe --remove-service --name "${SERVICE_NAME}Taken" >/dev/null 2>&1) || true
# A player that stays in its group until the hub ends it.
input=$service_dir/client-input
rm -f "$input" && mkfifo "$input"
exec 7<>"$input"
"$ROOT/build/windows-e2e/solvantrix-client" -p "$port" -s 127.0.0.7 -n Alice chat red <"$input" >"$service_dir/client.out" 2>&1 &
client_pid=$!
for _ in $(seq 300); do grep -q 'joined ABCD12345 group red' "$log" && break; sleep 0.1; done
# The service's control pipe answers the operators' client.
out=$("$WINE" "$service_dir/solvantrix-hub-ctl.exe" --socket "$SERVICE_NAME" show games | tr -d '\r')
same_text service_control_pipe "$(printf '# game\tplayers\tgroups\nABCD12345\t1\t1')" "$out"
# A second player, the Windows client, with a nickname that is not ASCII:
# it reaches the hub in UTF-8. It joins, meets Alice, and leaves.
zoe="Zoë (MAC: 02:00:7F:00:00:08 - IP: 127.0.0.8)"
out=$("$WINE" "$service_dir/solvantrix-client.exe" -p "$port" -s 127.0.0.8 -n Zoë join red | tr -d '\r')
[ "$out" = "peer Alice (MAC: 02:00:7F:00:00:07 - IP: 127.0.0.7)
host 02:00:7F:00:00:07" ] || fail "the Windows client printed: $out"
for _ in $(seq 300); do grep -q "^$zoe stopped playing" "$log" && break; sleep 0.1; done
"$WINE" net stop "$SERVICE_NAME" >/dev/null || true
wait "$client_pid" || true
exec 7>&-
expect_state "STATE=1 WIN32_EXIT_CODE=0 SERVICE_EXIT_CODE=0 " stopped
tag="Alice (MAC: 02:00:7F:00:00:07 - IP: 127.0.0.7)"
expected_log=$(printf '%s\r\n' "Listening for Connections on TCP Port $port." "Control Socket at $SERVICE_NAME." \
  "New Connection from 127.0.0.7." \
  "Added Unknown Product ID ABCD12345 to Database." "$tag started playing ABCD12345." \
  "$tag joined ABCD12345 group red." "New Connection from 127.0.0.8." "$zoe started playing ABCD12345." \
  "$zoe joined ABCD12345 group red." "$zoe left ABCD12345 group red." "$zoe stopped playing ABCD12345." \
  "Shutting down... please wait." "$tag left ABCD12345 group red." \
  "$tag stopped playing ABCD12345." "Shutdown complete." | od -c)
[ "$(od -c <"$log")" = "$expected_log" ] || { od -c "$log" >&2; fail "the log is not the expected lines"; }
expected_page=$(printf '%s\r\n%s\r\n%s\r\n%s' '<?xml version="1.0" encoding="UTF-8"?>' \
  '<?xml-stylesheet type="text/xsl" href="status.xsl"?>' '<solvantrix usercount="0">' '</solvantrix>' | od -c)
[ "$(od -c <"$service_data/www/status.xml")" = "$expected_page" ] ||
  { od -c "$service_data/www/status.xml" >&2; fail "the last page is not the empty one"; }
grep -q '^hub: SOLVANTRIX HUB IS SHUTTING DOWN!$' "$service_dir/client.out" || fail "the player was not told: $(cat "$service_dir/client.out")"
out=$(cd "$service_dir" && "$WINE" ./solvantrix-hub.exe --remove-service --name "$SERVICE_NAME" | tr -d '\r')
[ "$out" = "Removed the service $SERVICE_NAME." ] || fail "remove printed: $out"
if out=$(cd "$service_dir" && "$WINE" ./solvantrix-hub.exe --remove-service --name "$SERVICE_NAME" 2>&1); then
  fail "a second remove succeeded"
fi
out=$(printf '%s' "$out" | tr -d '\r')
[ "$out" = "solvantrix-hub: there is no service named $SERVICE_NAME" ] || fail "a second remove printed: $out"
# The service's data stays: the catalogue and the log are the owner's.
check service_data_kept_after_remove test -f "$service_data/database.db" -a -f "$log"
ok service_under_wine
finish test-windows
