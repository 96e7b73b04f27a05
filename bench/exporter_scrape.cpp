// The exporter's scrape time: a status page of 1024 users written by the
// hub's own status writer in process, then 1000 scrapes of the real
// exporter over loopback HTTP, one after the other, each timed from
// connect to the last byte, plain and gzip-compressed; and the same number of in-process reads of the
// page through the exporter's code with the library's serializer, to show
// what of it is the exporter's own work.
#include "bench.h"
#include "child_process.h"

#include "metrics.h"
#include "status/status_page.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <prometheus/text_serializer.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// main() makes a temporary directory, lets write_page() fill it, starts the exporter on that page
// and hands the port to the timing functions, whose Timings end up in report(). The page has to be
// written before the exporter starts, and the directory stays until the exporter has been stopped.
// Responses are checked for an expected text as well as timed, and one recorded problem suppresses
// the whole table. This limit applies to each timing run separately and is checked between
// scrapes, so a scrape under way is not cut short.
static constexpr auto TIME_LIMIT = std::chrono::seconds(120);

static std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The page, written by write_status_page() in dir/www/.
static bool write_page(const BenchPaths& paths, const std::string& dir, int users) {
    if (!prepare_bench_dir(paths, dir)) return false;
    std::filesystem::path back = std::filesystem::current_path();
    // The sqlite3 command names database.db without a directory and write_status_page() is given
    // no path, so both depend on the working directory.
    if (chdir(dir.c_str()) != 0) return false;
    std::string row = "sqlite3 database.db \"INSERT INTO productids(id, name) VALUES('ABCD12345', 'Star Rally');\"";
    // The result is kept rather than returned at once, so that the old working directory is
    // restored on failure too.
    bool ok = system(row.c_str()) == 0;
    bench_registry_build(users);
    write_status_page();
    bench_registry_free();
    std::filesystem::current_path(back);
    return ok;
}

// The exporter on a free port; returns its port, 0 if it did not start.
static unsigned start_exporter(const std::string& binary, const std::string& dir, pid_t& pid) {
    std::string log = dir + "/exporter.log";
    // Port 0 lets the kernel choose, so the real port can only be learned from the log. pid stays
    // set even when the wait below fails, which lets main() stop the process.
    pid = start_program({binary, "--listen", "127.0.0.1:0", "--status", dir + "/www/status.xml"}, "", log);
    const std::string said = "serving http://127.0.0.1:";
    // 500 tries with 10 ms between them: about 5 seconds to start.
    for (int i = 0; i < 500; ++i) {
        std::string text = read_text(log);
        size_t at = text.find(said);
        if (at != std::string::npos && text.find("/metrics", at) != std::string::npos)
            return static_cast<unsigned>(atoi(text.c_str() + at + said.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// One GET /metrics, compressed as Prometheus asks for it or plain; the
// whole response, empty on failure.
static std::string scrape(unsigned port, bool gzip = false) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The 5 seconds bound each recv(), not the whole response; on a timeout the caller gets
    // whatever had arrived.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    // "Connection: close" makes the end of the stream mark the end of the response, so no length
    // has to be parsed. On a connection kept alive, the receive loop would sit until its timeout
    // and spoil the figure.
    std::string request = std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n") +
                          (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return response;
}

static double ms_since(BenchClock::time_point start) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

struct Timings {
    std::vector<double> ms;
    std::string problem;
};

// expected: a piece of the plain body, or of the headers of a gzip one.
static Timings time_http_scrapes(unsigned port, int scrapes, const std::string& expected, bool gzip = false) {
    Timings t;
    BenchClock::time_point limit = BenchClock::now() + TIME_LIMIT;
    for (int i = 0; i < scrapes && BenchClock::now() < limit; ++i) {
        BenchClock::time_point start = BenchClock::now();
        std::string response = scrape(port, gzip);
        // The time is taken before the response is checked, so the search is not part of it.
        t.ms.push_back(ms_since(start));
        // 15 is the length of the status line's start; an empty response from a failed scrape()
        // fails here as well.
        if (response.compare(0, 15, "HTTP/1.1 200 OK") != 0 || response.find(expected) == std::string::npos) {
            t.problem = "scrape " + std::to_string(i) + " got: " + response.substr(0, 200);
            return t;
        }
    }
    if (static_cast<int>(t.ms.size()) < scrapes) t.problem = "time limit reached";
    return t;
}

static Timings time_in_process(const std::string& page, int scrapes, const std::string& expected) {
    Timings t;
    BenchClock::time_point limit = BenchClock::now() + TIME_LIMIT;
    for (int i = 0; i < scrapes && BenchClock::now() < limit; ++i) {
        BenchClock::time_point start = BenchClock::now();
        std::ostringstream out;
        prometheus::TextSerializer().Serialize(out, scrape_status_page(page, 0));
        t.ms.push_back(ms_since(start));
        if (out.str().find(expected) == std::string::npos) t.problem = "wrong output: " + out.str().substr(0, 200);
    }
    return t;
}

// Takes its own copy to sort, as percentile() needs sorted values and the last one is then the
// maximum. With 1000 samples, p99 is the 990th smallest. There must be at least one sample.
static void report(const char* what, Timings t) {
    std::sort(t.ms.begin(), t.ms.end());
    printf("| %s | %zu | %.3f | %.3f | %.3f |\n", what, t.ms.size(), percentile(t.ms, 0.5), percentile(t.ms, 0.99),
           t.ms.back());
}

int main(int argc, char** argv) {
    int users = 1024, scrapes = 1000;
    // Arguments are read in pairs. Text that is not a number becomes 0 through atoi() and is
    // refused by the range check.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--users")) users = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--scrapes")) scrapes = atoi(argv[i + 1]);
    }
    if (users < 1 || users > 1024 || scrapes < 1 || scrapes > 100000) {
        fputs("Usage: solvantrix-bench-exporter [--users 1..1024] [--scrapes N]\n", stderr);
        return 2;
    }
    BenchPaths paths{SOLVANTRIX_HUB_BINARY, SOLVANTRIX_PREPARE_BINARY, SOLVANTRIX_SOURCE_DIR "/share", "", {}};
    // A writable array, because mkdtemp() replaces the X characters in place.
    char temp[] = "/tmp/solvantrix-bench-exporter-XXXXXX";
    if (!mkdtemp(temp)) return 1;
    std::string dir = temp, page = dir + "/www/status.xml";
    int status = 1;
    pid_t pid = -1;
    // The newlines on both sides make this match a whole line, so 102 users cannot pass for 1024.
    const std::string expected = "\nsolvantrix_hub_users " + std::to_string(users) + "\n";
    if (!write_page(paths, dir, users)) {
        fprintf(stderr, "solvantrix-bench-exporter: cannot write the status page in %s\n", dir.c_str());
    } else if (unsigned port = start_exporter(SOLVANTRIX_EXPORTER_BINARY, dir, pid); port == 0) {
        fprintf(stderr, "solvantrix-bench-exporter: the exporter did not start: %s\n",
                read_text(dir + "/exporter.log").c_str());
    } else {
        time_http_scrapes(port, 20, expected);  // warms caches and the server's threads
        Timings http = time_http_scrapes(port, scrapes, expected);
        // The compressed body cannot be searched for the user count, so the header stands as proof
        // that gzip was really used.
        Timings gzip = time_http_scrapes(port, scrapes, "\r\nContent-Encoding: gzip\r\n", true);
        Timings local = time_in_process(page, scrapes, expected);
        std::string body = scrape(port);
        if (!http.problem.empty() || !gzip.problem.empty() || !local.problem.empty()) {
            fprintf(stderr, "solvantrix-bench-exporter: %s%s%s\n", http.problem.c_str(), gzip.problem.c_str(),
                    local.problem.c_str());
        } else {
            printf("status page: %d users in groups of 8, %zu bytes; scrape response %zu bytes\n\n", users,
                   std::filesystem::file_size(page), body.size());
            printf("| scrape | count | p50 (ms) | p99 (ms) | max (ms) |\n|---|---:|---:|---:|---:|\n");
            report("HTTP GET /metrics, connect to last byte", http);
            report("the same with Accept-Encoding: gzip, as Prometheus asks", gzip);
            report("in process: read, parse, serialize", local);
            status = 0;
        }
    }
    // pid is still -1 if the page could not be written, and kill(-1) would signal every process
    // this user may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Waits for the exporter to end before its log and page are removed with the directory.
        waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
    return status;
}
