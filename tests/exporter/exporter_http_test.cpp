// The exporter program over HTTP: whatever lies at the page's path, a
// scrape answers 200 with solvantrix_hub_up; other paths, oversized, silent
// and slow requests are refused or cut off without holding up the next
// scrape; and its command line.
#include "child_process.h"
#include "http_client.h"

#include "files.h"
#include "hub_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// Runs the exporter as a child process and talks to it over real HTTP, so what is tested is the
// program's outward answers, headers and exit status. Most scrape checks put a status page on
// disk, fetch /metrics, cut the body down with hub_samples and compare the whole list, which also
// pins the order of the samples. The fixture keeps one exporter with default arguments for the
// length of a test; tests that need other arguments start and stop their own. Raw sockets stand in
// for badly behaved clients and for a listening hub.
static const std::string GOOD_PAGE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n"
    "<solvantrix usercount=\"2\">\n\t<game name=\"Star Rally\" usercount=\"1\">\n"
    "\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n</solvantrix>";

// The sample lines of the hub's metrics (the library's own exposer_ metrics
// left out).
static std::vector<std::string> hub_samples(const std::string& body) {
    // Matching at the start of the line drops the # HELP and # TYPE lines too. The page's age
    // changes from one scrape to the next and would spoil exact comparisons, so it is left out
    // here and tests that care about it search the raw body.
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("solvantrix_hub_", 0) == 0 && line.rfind("solvantrix_hub_status_page_age", 0) != 0)
            lines.push_back(line);
    return lines;
}

// Follows from GOOD_PAGE: 2 users in total less 1 in the game leaves 1 waiting. The group named
// Groupless is not counted as a group, so game_groups is 0 and its one user appears as a groupless
// player.
static const std::vector<std::string> GOOD_SAMPLES = {
    "solvantrix_hub_up 1",
    "solvantrix_hub_users 2",
    "solvantrix_hub_waiting_users 1",
    "solvantrix_hub_games 1",
    "solvantrix_hub_other_games 0",
    "solvantrix_hub_game_players{game=\"Star Rally\"} 1",
    "solvantrix_hub_game_groups{game=\"Star Rally\"} 0",
    "solvantrix_hub_game_groupless_players{game=\"Star Rally\"} 1",
};

// GoogleTest builds a new fixture object for each test, so no page or exporter state passes from
// one test to the next. Tests write the page after SetUp, while the exporter is already running.
class ExporterHttp : public ::testing::Test {
protected:
    std::string dir;
    ExporterProcess exporter;

    void SetUp() override {
        dir = make_scratch_dir("exporter-http");
        ASSERT_NE(dir, "");
        // The directory exists but holds no page yet, so the exporter has to start without one and
        // find the page later, at scrape time.
        fs::create_directory(dir + "/www");
        // The default --status, www/status.xml in the working directory.
        ASSERT_EQ(exporter.start(dir), "");
    }
    void TearDown() override {
        // A clean end on SIGTERM is part of every fixture test: a crash or a forced kill during
        // the test gives -1 here and fails it, with the exporter's output shown. The process goes
        // before its working directory does.
        EXPECT_EQ(exporter.process.stop(), 0) << exporter.process.output();
        fs::remove_all(dir);
    }
    std::string page_path() const { return dir + "/www/status.xml"; }
    // The time limit turns a hung exporter into a failed response instead of a hung test.
    HttpResponse scrape(int timeout_ms = 5000) const { return http_get(exporter.port, "/metrics", timeout_ms); }
};

// One way to spoil the page. make is called with nothing at path, and what names the case in a
// failure message.
struct BadPage {
    const char* what;
    std::function<void(const std::string& path)> make;
};

TEST_F(ExporterHttp, AnythingButAStatusPageGivesUpZeroWithStatus200) {
    const size_t limit = 16u * 1024 * 1024;
    // A well-formed page padded to a size: over the limit it is refused
    // although it would parse.
    auto padded = [](size_t size) {
        // The two tags take 26 and 13 characters, so a page of 16,777,216 bytes gets 16,777,177
        // spaces between them. A size below 39 would wrap the unsigned subtraction; the callers
        // pass the limit or one more.
        std::string head = "<solvantrix usercount=\"7\">", tail = "</solvantrix>";
        return head + std::string(size - head.size() - tail.size(), ' ') + tail;
    };
    // The cases fall into two kinds: regular files whose content or size is refused, and things
    // that are no regular file. Opening a FIFO for reading normally blocks until a writer comes,
    // so those cases would show up as a scrape that times out.
    const BadPage cases[] = {
        {"missing", [](const std::string& p) { fs::remove(p); }},
        {"empty", [](const std::string& p) { write_file(p, ""); }},
        {"half-written", [](const std::string& p) { write_file(p, GOOD_PAGE.substr(0, GOOD_PAGE.size() / 2)); }},
        {"ill-formed", [](const std::string& p) { write_file(p, "<solvantrix usercount=\"2\"><game></solvantrix>"); }},
        {"foreign", [](const std::string& p) { write_file(p, "<html><body><h1>It works!</h1></body></html>\n"); }},
        {"over 16 MiB", [&](const std::string& p) { write_file(p, padded(limit + 1)); }},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }},
        {"a FIFO nobody writes", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"a FIFO renamed over it", [](const std::string& p) {
             // The FIFO is made under another name and moved into place, so it reaches the path by
             // a rename, as a freshly written page might.
             ASSERT_EQ(mkfifo((p + ".new").c_str(), 0644), 0);
             fs::rename(p + ".new", p);
         }},
        // A link to a good page is still not followed.
        {"a symbolic link to a good page", [](const std::string& p) {
             // The target would parse and give GOOD_SAMPLES, so a result of up 0 can come only
             // from refusing the link itself. The target stays beside the page until TearDown
             // removes the directory.
             write_file(p + ".real", GOOD_PAGE);
             fs::create_symlink(p + ".real", p);
         }},
    };
    for (const BadPage& k : cases) {
        SCOPED_TRACE(k.what);
        // Each round begins with a good page, which proves that the bad one before it left nothing
        // stuck in the exporter and gives it real counts that it must not repeat afterwards.
        write_file(page_path(), GOOD_PAGE);
        HttpResponse good = scrape();
        ASSERT_EQ(good.status, 200) << good.error;
        EXPECT_EQ(hub_samples(good.body), GOOD_SAMPLES);

        fs::remove_all(page_path());
        k.make(page_path());
        HttpResponse bad = scrape();
        EXPECT_EQ(bad.status, 200) << bad.error;
        EXPECT_NE(bad.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << bad.headers;
        // Comparing the whole list shows that the counts of the good scrape just before are gone,
        // not merely that up fell to 0.
        EXPECT_EQ(hub_samples(bad.body), std::vector<std::string>{"solvantrix_hub_up 0"});
        // hub_samples hides the age, so its absence has to be checked in the raw body.
        EXPECT_EQ(bad.body.find("solvantrix_hub_status_page_age_seconds"), std::string::npos);
        // What lies there may be a directory, a FIFO or a link. Left in place, the next write_file
        // would fail, block or write through the link to its target. remove_all removes a link
        // without touching what it points to.
        fs::remove_all(page_path());
    }
    // Exactly at the limit it is still read.
    write_file(page_path(), padded(limit));
    // The limit is inclusive: limit bytes are read and limit + 1 are refused. The page has no
    // games, so all 7 users count as waiting.
    EXPECT_EQ(hub_samples(scrape().body),
              (std::vector<std::string>{"solvantrix_hub_up 1", "solvantrix_hub_users 7", "solvantrix_hub_waiting_users 7",
                                        "solvantrix_hub_games 0", "solvantrix_hub_other_games 0"}));
}

// A FIFO and a good page renamed in turn over the page's path while
// scrapes go on: a check of the name that a swap then outruns would leave
// the open waiting on the FIFO, and every later scrape with it.
TEST_F(ExporterHttp, AFifoSwappedInNeverHoldsAScrape) {
    // Both spare names lie in the page's own directory, so rename replaces the page in one step
    // and a reader meets either the old object or the new one, never a half-written page.
    const std::string good = page_path() + ".good", fifo = page_path() + ".fifo";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Even rounds put the FIFO in place and odd rounds the good page. mkfifo succeeds only
        // while its name is free, which the previous rename has made it. The thread ends at the
        // flag or after 200,000 rounds.
        for (int i = 0; i < 200000 && !stop; ++i) {
            if (i % 2) {
                write_file(good, GOOD_PAGE);
                rename(good.c_str(), page_path().c_str());
            } else if (mkfifo(fifo.c_str(), 0644) == 0) {
                rename(fifo.c_str(), page_path().c_str());
            }
        }
    });
    int good_scrapes = 0;
    for (int i = 0; i < 300; ++i) {
        // An open that waits on the FIFO would show here as a response without status 200 after 3
        // seconds.
        HttpResponse r = scrape(3000);
        ASSERT_EQ(r.status, 200) << "scrape " << i << ": " << r.error;
        std::vector<std::string> samples = hub_samples(r.body);
        // A scrape may meet either object, so both outcomes are right, but nothing in between: a
        // mixture of good samples and up 0 fails.
        if (samples == GOOD_SAMPLES) ++good_scrapes;
        else EXPECT_EQ(samples, std::vector<std::string>{"solvantrix_hub_up 0"});
    }
    stop = true;
    swapper.join();
    // Without one good scrape the loop would pass even if the exporter never read the page while
    // it was being swapped.
    EXPECT_GT(good_scrapes, 0);
}

TEST_F(ExporterHttp, PageAgeIsTheTimeSinceTheLastWrite) {
    write_file(page_path(), GOOD_PAGE);
    // The modification time is set back by 100 seconds, so the test need not wait for the page to
    // grow old.
    fs::last_write_time(page_path(), fs::file_time_type::clock::now() - std::chrono::seconds(100));
    std::string body = scrape().body;
    size_t at = body.find("\nsolvantrix_hub_status_page_age_seconds ");
    ASSERT_NE(at, std::string::npos) << body;
    // The searched text is 40 characters long: the newline, the 38 of the metric's name and the
    // space. The leading newline keeps the # HELP and # TYPE lines from matching, and stod stops
    // at the end of the line.
    double age = std::stod(body.substr(at + 40));
    EXPECT_GE(age, 100);
    // Ten seconds are allowed for a slow machine between setting the time and the scrape.
    EXPECT_LT(age, 110);
}

TEST_F(ExporterHttp, OnlyGetOfMetricsIsServed) {
    write_file(page_path(), GOOD_PAGE);
    for (const char* target : {"/", "/metrics/", "/metricsx", "/METRICS", "//metrics", "/status.xml",
                               "/www/status.xml", "/metrics/../metrics"}) {
        SCOPED_TRACE(target);
        HttpResponse r = http_get(exporter.port, target);
        EXPECT_EQ(r.status, 404) << r.error;
        EXPECT_EQ(r.body.find("solvantrix_hub"), std::string::npos);
    }
    // Content-Length: 0 makes the request complete, so the answer concerns the method and does not
    // wait for a body.
    HttpResponse post = http_exchange(exporter.port, "POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 405);
    HttpResponse query = http_get(exporter.port, "/metrics?format=text");
    EXPECT_EQ(query.status, 200);
}

// With --www, the dashboard's three files are served from the hub's www/
// byte for byte, uncached, with their types; nothing else of that directory
// is, nor a link in place of a file.
TEST(ExporterDashboard, ServesTheHubsWwwFilesAndNothingElse) {
    std::string dir = make_scratch_dir("exporter-www");
    ASSERT_NE(dir, "");
    fs::create_directory(dir + "/www");
    write_file(dir + "/www/status.xml", GOOD_PAGE);
    write_file(dir + "/www/index.html", "<html>dashboard</html>\n");
    write_file(dir + "/www/secret.txt", "not for the web\n");
    // The link bears one of the served names and points to a file in the same directory, so a
    // lookup that followed it would hand out secret.txt.
    fs::create_symlink(dir + "/www/secret.txt", dir + "/www/status.xsl");
    ExporterProcess exporter;
    ASSERT_EQ(exporter.start(dir, {"--www", "www"}), "");
    EXPECT_NE(exporter.process.output().find("solvantrix-hub-exporter: serving the dashboard http://127.0.0.1:" +
                                             std::to_string(exporter.port) + "/ from www\n"),
              std::string::npos)
        << exporter.process.output();
    struct Served {
        const char* target;
        int status;
        std::string body;
        const char* type;  // nullptr: not checked
    };
    // The two 404 texts tell the reasons apart. status.xsl is a known name whose file is refused,
    // so the answer names it; the other paths are not known at all and get the pointer to
    // /metrics, which does not reveal that secret.txt exists.
    const Served cases[] = {
        {"/", 200, "<html>dashboard</html>\n", "Content-Type: text/html; charset=utf-8"},
        {"/index.html", 200, "<html>dashboard</html>\n", "Content-Type: text/html; charset=utf-8"},
        {"/status.xml", 200, GOOD_PAGE, "Content-Type: text/xml; charset=utf-8"},
        {"/status.xsl", 404, "Error 404: Not Found\nNot found: status.xsl is not in the hub's www directory\n", nullptr},
        {"/secret.txt", 404, "Error 404: Not Found\nNot found: the metrics are at /metrics\n", nullptr},
        {"/www/status.xml", 404, "Error 404: Not Found\nNot found: the metrics are at /metrics\n", nullptr},
        {"/./status.xml", 404, "Error 404: Not Found\nNot found: the metrics are at /metrics\n", nullptr},
        {"/index.html/", 404, "Error 404: Not Found\nNot found: the metrics are at /metrics\n", nullptr},
    };
    for (const Served& k : cases) {
        SCOPED_TRACE(k.target);
        HttpResponse r = http_get(exporter.port, k.target);
        EXPECT_EQ(r.status, k.status) << r.error;
        EXPECT_EQ(r.body, k.body);
        if (k.type) {
            // The line end is part of the search, so a header that goes on after the expected
            // value does not pass.
            EXPECT_NE(r.headers.find(std::string(k.type) + "\r\n"), std::string::npos) << r.headers;
            EXPECT_NE(r.headers.find("Cache-Control: no-cache\r\n"), std::string::npos) << r.headers;
        }
    }
    HttpResponse post = http_exchange(exporter.port, "POST /index.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 405);
    // The metrics stay where they were.
    HttpResponse scrape = http_get(exporter.port, "/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.body.find("\nsolvantrix_hub_users 2\n"), std::string::npos) << scrape.body;
    EXPECT_EQ(exporter.process.stop(), 0);
    fs::remove_all(dir);
}

struct HostCase {
    std::string host;  // empty: no Host header
    int status;
};

// Scrapes /metrics with each Host and checks the status, and that a refusal
// gives away no metric.
static void expect_host_answers(unsigned port, const std::vector<HostCase>& cases) {
    for (const HostCase& k : cases) {
        SCOPED_TRACE("Host: " + k.host);
        std::string header = k.host.empty() ? "" : "Host: " + k.host + "\r\n";
        // HTTP/1.1 keeps a connection open by default; Connection: close makes the server end it,
        // so the exchange finishes without waiting for a time-out. An empty host leaves the header
        // out altogether.
        HttpResponse r = http_exchange(port, "GET /metrics HTTP/1.1\r\n" + header + "Connection: close\r\n\r\n");
        EXPECT_EQ(r.status, k.status) << r.error;
        if (k.status != 200) {
            EXPECT_EQ(r.body.find("solvantrix_hub"), std::string::npos);
            EXPECT_EQ(r.body, "Error 421: Misdirected Request\n"
                              "This exporter answers only for 127.0.0.1, localhost or its listen address\n");
        }
    }
}

// A page in a local browser that reaches the exporter under a name of its
// own (its name rebound to 127.0.0.1) sends that name: refused.
TEST_F(ExporterHttp, OnlyThisMachinesNamesInHostAreAnswered) {
    write_file(page_path(), GOOD_PAGE);
    const std::string port = std::to_string(exporter.port);
    expect_host_answers(exporter.port, {
                                           {"127.0.0.1", 200},
                                           {"127.0.0.1:" + port, 200},
                                           {"localhost", 200},
                                           {"LocalHost:" + port, 200},
                                           {"", 200},
                                           {"rebound.example", 421},
                                           {"rebound.example:" + port, 421},
                                           {"127.0.0.1.rebound.example", 421},
                                           {"localhost.rebound.example:" + port, 421},
                                           {"127.0.0.2", 421},
                                           {"0.0.0.0:" + port, 421},
                                           {"127.0.0.1:", 421},
                                           {"127.0.0.1:x", 421},
                                           {"127.0.0.1:" + port + ":" + port, 421},
                                       });
}

// Listening on every address, it answers for any address, but still for no
// other name.
TEST(ExporterHost, OnEveryAddressAnyAddressIsAnswered) {
    std::string dir = make_scratch_dir("exporter-host");
    ASSERT_NE(dir, "");
    ChildProcess p;
    ASSERT_TRUE(p.start({SOLVANTRIX_EXPORTER_BINARY, "--listen", "0.0.0.0:0", "--status", dir + "/status.xml"}, dir,
                        dir + "/exporter.log"));
    const std::string said = "serving http://0.0.0.0:";
    // The text waited for follows the port in the exporter's message, so the number is complete
    // when it is read. stoul then stops at the slash after it.
    ASSERT_TRUE(p.wait_for_output("/metrics from ", 5000)) << p.output();
    unsigned port = static_cast<unsigned>(std::stoul(p.output().substr(p.output().find(said) + said.size())));
    expect_host_answers(port, {{"0.0.0.0:" + std::to_string(port), 200},
                               {"198.51.100.7:" + std::to_string(port), 200},
                               {"localhost", 200},
                               {"rebound.example", 421},
                               {"198.51.100.7.rebound.example", 421}});
    EXPECT_EQ(p.stop(), 0);
    fs::remove_all(dir);
}

TEST_F(ExporterHttp, OversizedRequestIsRefusedAndTheNextScrapeServed) {
    write_file(page_path(), GOOD_PAGE);
    std::string request = "GET /metrics HTTP/1.0\r\nX-Filler: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    HttpResponse big = http_exchange(exporter.port, request, 5000);
    // The refusal may be an error reply or a closed connection, so the status is only required not
    // to be 200. The error text is checked below so that a server that just leaves the client
    // waiting does not pass.
    EXPECT_NE(big.status, 200);
    EXPECT_EQ(big.body.find("solvantrix_hub"), std::string::npos);
    EXPECT_NE(big.error, "timed out");
    EXPECT_EQ(hub_samples(scrape().body), GOOD_SAMPLES);
}

// A connection to the exporter from 127.0.0.1, raw.
static int open_connection(unsigned port) {
    // The caller owns the descriptor and must close it; -1 means that the connection failed.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    // Reads give up after 50 ms, which lets closed_by_server probe an open, silent connection
    // without hanging.
    timeval tv{0, 50 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// True when the server has closed the connection (EOF or reset).
static bool closed_by_server(int fd) {
    char c;
    // A time-out (EAGAIN) means that the connection is still open. A byte that arrives also counts
    // as open and is consumed, so if the server sends an error reply before closing, repeated
    // calls work through it until they meet the end.
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Three clients that connect and send nothing and one that sends its
// request a byte at a time, never finishing it: scrapes go on meanwhile, and
// each of the four is cut off once the request time (5 s) is up.
TEST_F(ExporterHttp, SilentAndSlowClientsAreCutOffWithoutHoldingUpScrapes) {
    write_file(page_path(), GOOD_PAGE);
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(open_connection(exporter.port));
    int slow = open_connection(exporter.port);
    ASSERT_GE(slow, 0);
    // The text stops inside a header's value with no empty line after it, so the server has to go
    // on waiting for the rest.
    const std::string head = "GET /metrics HTTP/1.0\r\nX-Slow: ";
    ASSERT_EQ(send(slow, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        HttpResponse r = scrape(2000);
        ASSERT_EQ(r.status, 200) << "scrape " << i << ": " << r.error;
        EXPECT_EQ(hub_samples(r.body), GOOD_SAMPLES);
    }
    // Served while all four still hold their connections: the scrapes did
    // not wait for them to go (how quickly they came is the benchmark's).
    for (int fd : silent) EXPECT_FALSE(closed_by_server(fd)) << "a silent client was cut off before the scrapes ended";
    EXPECT_FALSE(closed_by_server(slow)) << "the slow client was cut off before the scrapes ended";

    std::vector<bool> closed(silent.size(), false);
    bool slow_closed = false;
    // Counted from after the four connections were made: the 5 seconds of the request time plus 7
    // for a slow machine.
    auto deadline = start + std::chrono::seconds(12);
    while (std::chrono::steady_clock::now() < deadline) {
        // Once seen closed, a connection stays marked and is not probed again.
        for (size_t i = 0; i < silent.size(); ++i) closed[i] = closed[i] || closed_by_server(silent[i]);
        if (!slow_closed) {
            // The slow client sends another byte in each round, so it is never idle for long: a
            // limit on silence alone would not end it, a limit on the whole request does.
            // MSG_NOSIGNAL makes a send to a closed connection return an error instead of killing
            // the test with SIGPIPE.
            slow_closed = send(slow, "a", 1, MSG_NOSIGNAL) < 0 || closed_by_server(slow);
        }
        if (slow_closed && std::all_of(closed.begin(), closed.end(), [](bool b) { return b; })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(slow_closed);
    EXPECT_EQ(closed, std::vector<bool>(silent.size(), true));
    for (int fd : silent) close(fd);
    close(slow);
    EXPECT_EQ(scrape().status, 200);
}

// The limits given on the command line hold for a page of 10,000 games.
TEST(ExporterSeriesLimits, TheCommandLineLimitsHoldForTenThousandGames) {
    std::string dir = make_scratch_dir("exporter-limits");
    ASSERT_NE(dir, "");
    fs::create_directory(dir + "/www");
    std::string page = "<solvantrix usercount=\"20000\">\n";
    // The longest entry, for i = 9999, has 157 characters and the terminator. Text added to the
    // format needs a larger buffer, or snprintf cuts the entry and the page is no longer well
    // formed.
    char game[160];
    for (int i = 0; i < 10000; ++i) {
        snprintf(game, sizeof game,
                 "\t<game name=\"ABCD%05d\" usercount=\"2\">\n\t\t<group name=\"G%d\" usercount=\"1\">\n"
                 "\t\t\t<user>u</user>\n\t\t</group>\n\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n",
                 i, i);
        page += game;
    }
    write_file(dir + "/www/status.xml", page + "</solvantrix>");
    ExporterProcess exporter;
    ASSERT_EQ(exporter.start(dir, {"--max-games", "2", "--max-groups", "0"}), "");
    HttpResponse r = http_get(exporter.port, "/metrics");
    // The first two games of the page keep their names and the other 9,998 are summed: 9,998 × 2 =
    // 19,996 players, with 9,998 groups and as many groupless. The totals still cover the whole
    // page, and 20,000 users less 10,000 × 2 in games leaves none waiting. With --max-groups 0
    // there is no sample for a single group, though groups are still counted.
    EXPECT_EQ(hub_samples(r.body), (std::vector<std::string>{
                                       "solvantrix_hub_up 1",
                                       "solvantrix_hub_users 20000",
                                       "solvantrix_hub_waiting_users 0",
                                       "solvantrix_hub_games 10000",
                                       "solvantrix_hub_other_games 9998",
                                       "solvantrix_hub_game_players{game=\"ABCD00000\"} 2",
                                       "solvantrix_hub_game_players{game=\"ABCD00001\"} 2",
                                       "solvantrix_hub_game_players{game=\"(other games)\"} 19996",
                                       "solvantrix_hub_game_groups{game=\"ABCD00000\"} 1",
                                       "solvantrix_hub_game_groups{game=\"ABCD00001\"} 1",
                                       "solvantrix_hub_game_groups{game=\"(other games)\"} 9998",
                                       "solvantrix_hub_game_groupless_players{game=\"ABCD00000\"} 1",
                                       "solvantrix_hub_game_groupless_players{game=\"ABCD00001\"} 1",
                                       "solvantrix_hub_game_groupless_players{game=\"(other games)\"} 9998",
                                   }));
    EXPECT_EQ(exporter.process.stop(), 0);
    fs::remove_all(dir);
}

// The hub's port as the kernel's table shows it, a listening socket of the
// test's own standing in for the hub; the page's state does not matter.
TEST(ExporterHubProbe, TheHubsPortIsLookedUpAtEveryScrape) {
    std::string dir = make_scratch_dir("exporter-probe");
    ASSERT_NE(dir, "");
    int hub = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sa is still 0, so the kernel picks a free one and getsockname reads it back.
    // Binding holds the port for the test before anything listens on it.
    ASSERT_EQ(bind(hub, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t length = sizeof sa;
    ASSERT_EQ(getsockname(hub, reinterpret_cast<sockaddr*>(&sa), &length), 0);
    const std::string port = std::to_string(ntohs(sa.sin_port));
    ExporterProcess exporter;
    ASSERT_EQ(exporter.start(dir, {"--hub-listen", "127.0.0.1:" + port}), "");
    // No page is ever written here, so up stays 0 and a change in the list can come only from the
    // port.
    auto listening = [&] {
        std::string body = http_get(exporter.port, "/metrics").body;
        std::vector<std::string> samples = hub_samples(body);
        return samples;
    };
    // Bound but not listening, then listening, then closed; no page at all.
    EXPECT_EQ(listening(), (std::vector<std::string>{"solvantrix_hub_up 0", "solvantrix_hub_port_listening 0"}));
    ASSERT_EQ(listen(hub, 4), 0);
    EXPECT_EQ(listening(), (std::vector<std::string>{"solvantrix_hub_up 0", "solvantrix_hub_port_listening 1"}));
    close(hub);
    EXPECT_EQ(listening(), (std::vector<std::string>{"solvantrix_hub_up 0", "solvantrix_hub_port_listening 0"}));
    EXPECT_EQ(exporter.process.stop(), 0);
    fs::remove_all(dir);
}

// Sends one line to a control socket and returns the reply (up to its
// empty line), as an operator would.
static std::string control_command(const std::string& path, const std::string& line) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path longer than sun_path is cut by snprintf, and the connect then goes to another name.
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string text = line + "\n";
        send(s, text.data(), text.size(), MSG_NOSIGNAL);
        char buffer[4096];
        // The end mark is sought in the whole reply, since its two newlines may arrive in separate
        // reads. If the connection fails the reply is empty, and if it ends early the part
        // received is returned, so a comparison with the full text fails either way.
        while (reply.find("\n\n") == std::string::npos) {
            ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(s);
    return reply;
}

// Samples of the control socket's metrics alone.
static std::vector<std::string> control_samples(const std::string& body) {
    std::vector<std::string> out;
    for (const std::string& line : hub_samples(body))
        if (line.rfind("solvantrix_hub_control_up", 0) == 0 || line.rfind("solvantrix_hub_draining", 0) == 0 ||
            line.rfind("solvantrix_hub_bans", 0) == 0)
            out.push_back(line);
    return out;
}

// The real hub with --control, and the exporter given the same socket.
TEST(ExporterControl, DrainingAndBansComeFromTheControlSocketAtEveryScrape) {
    HubProcess hub;
    hub.args = {"--listen", "127.0.0.1:0", "--control", "control.sock"};
    ASSERT_EQ(hub.start_listening(), "");
    // The hub was given a relative name, which lies in its own directory; the exporter gets the
    // full path to the same socket.
    const std::string socket_path = hub.dir + "/control.sock";
    ExporterProcess exporter;
    ASSERT_EQ(exporter.start(hub.dir, {"--hub-listen", "127.0.0.1:0", "--control", socket_path}), "");
    auto scrape = [&] { return control_samples(http_get(exporter.port, "/metrics").body); };
    EXPECT_EQ(scrape(), (std::vector<std::string>{"solvantrix_hub_control_up 1", "solvantrix_hub_draining 0",
                                                  "solvantrix_hub_bans 0"}));
    // The exporter is not restarted between the scrapes, so draining going from 0 to 1 and bans
    // from 0 to 2, one address range and one nick, must come from a fresh query.
    EXPECT_EQ(control_command(socket_path, "drain on"), "Draining is on.\n\n");
    EXPECT_EQ(control_command(socket_path, "ban add ip 198.51.100.0/24"), "Banned ip 198.51.100.0/24.\n\n");
    EXPECT_EQ(control_command(socket_path, "ban add nick Troll"), "Banned nick Troll.\n\n");
    EXPECT_EQ(scrape(), (std::vector<std::string>{"solvantrix_hub_control_up 1", "solvantrix_hub_draining 1",
                                                  "solvantrix_hub_bans 2"}));
    hub.stop();
    // The hub has to be gone before the next scrape. After that draining and bans vanish rather
    // than keep their last values, and control_up 0 alone remains.
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(scrape(), (std::vector<std::string>{"solvantrix_hub_control_up 0"}));
    EXPECT_EQ(exporter.process.stop(), 0);
}

// The table appends the rejected value, so each case also checks that the message quotes the
// argument as it was given.
static const std::string LISTEN_ERROR =
    "solvantrix-hub-exporter: --listen needs HOST:PORT with an IPv4 address and a port of 0 to 65535, not ";

struct CommandLineCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string first_line;
};

TEST(ExporterCommandLine, HelpBadArgumentsAndABusyPort) {
    std::string dir = make_scratch_dir("exporter-cli");
    ASSERT_NE(dir, "");
    // A port that is taken: the exporter cannot listen there.
    ExporterProcess first;
    // Stays running through the whole table, because the busy port case needs its port taken.
    ASSERT_EQ(first.start(dir), "");
    std::string busy = "127.0.0.1:" + std::to_string(first.port);
    // The exit statuses are 0 for help, 2 for arguments that cannot be used and 1 for good
    // arguments with which it cannot listen. The busy port text ends before the system's reason,
    // which is not compared.
    const CommandLineCase cases[] = {
        {"help", {"--help"}, 0, "Usage: solvantrix-hub-exporter [--listen HOST:PORT] [--status PATH]"},
        {"unknown", {"--port", "1"}, 2, "solvantrix-hub-exporter: unknown argument --port"},
        {"no value", {"--status"}, 2, "solvantrix-hub-exporter: --status needs a value"},
        {"an empty www directory", {"--www", ""}, 2, "solvantrix-hub-exporter: --www needs a directory"},
        {"no port", {"--listen", "127.0.0.1"}, 2, LISTEN_ERROR + "127.0.0.1"},
        {"a list of ports", {"--listen", "127.0.0.1:1,0.0.0.0:2"}, 2, LISTEN_ERROR + "127.0.0.1:1,0.0.0.0:2"},
        {"a port too high", {"--listen", "127.0.0.1:65536"}, 2, LISTEN_ERROR + "127.0.0.1:65536"},
        {"a host name", {"--listen", "localhost:9"}, 2, LISTEN_ERROR + "localhost:9"},
        // The server under the Exposer is built without IPv6.
        {"IPv6", {"--listen", "[::1]:9"}, 2, LISTEN_ERROR + "[::1]:9"},
        {"an octet too high", {"--listen", "127.0.0.256:9"}, 2, LISTEN_ERROR + "127.0.0.256:9"},
        {"busy port", {"--listen", busy}, 1, "solvantrix-hub-exporter: cannot listen on " + busy + ": "},
        {"a limit that is not a number", {"--max-games", "-1"}, 2,
         "solvantrix-hub-exporter: --max-games needs a number of 0 to 99999, not -1"},
        {"a limit too high", {"--max-groups", "100000"}, 2,
         "solvantrix-hub-exporter: --max-groups needs a number of 0 to 99999, not 100000"},
        {"a limit without a value", {"--max-groups"}, 2, "solvantrix-hub-exporter: --max-groups needs a value"},
        {"a hub address without a port", {"--hub-listen", "127.0.0.1"}, 2,
         "solvantrix-hub-exporter: --hub-listen needs HOST:PORT with an IPv4 address and a port of 0 to 65535, not "
         "127.0.0.1"},
    };
    for (const CommandLineCase& k : cases) {
        SCOPED_TRACE(k.what);
        ChildProcess p;
        std::vector<std::string> argv{SOLVANTRIX_EXPORTER_BINARY};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        ASSERT_TRUE(p.start(argv, dir, dir + "/cli.log"));
        // An exporter that accepted a bad argument would go on serving; the time-out then gives
        // -1, which matches no case.
        EXPECT_EQ(p.wait_exit(5000), k.status);
        std::string out = p.output();
        // Compares only as many characters as expected, so an entry may give just the beginning of
        // the line.
        EXPECT_EQ(out.substr(0, k.first_line.size()), k.first_line) << out;
        if (k.status == 2) {
            // The leading newline requires the usage to come after the error, not in its place.
            EXPECT_NE(out.find("\nUsage: solvantrix-hub-exporter"), std::string::npos);
        }
    }
    // The table checks only how the help begins; this second run looks for the documented defaults
    // further down.
    ChildProcess help;
    ASSERT_TRUE(help.start({SOLVANTRIX_EXPORTER_BINARY, "--help"}, dir, dir + "/help.log"));
    help.wait_exit(5000);
    EXPECT_NE(help.output().find("(default 127.0.0.1:27313;"), std::string::npos) << help.output();
    EXPECT_NE(help.output().find("(default www/status.xml)"), std::string::npos);
    // SIGTERM ends it with status 0.
    EXPECT_EQ(first.process.stop(), 0);
    fs::remove_all(dir);
}
