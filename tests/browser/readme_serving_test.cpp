// The ways of serving www/ that the guides give, taken from the guides
// themselves so that the next edit of the text is what gets tested: the nginx
// site of docs/debian.md under Debian's nginx (started here on a loopback
// port with a temporary prefix, stopped by its pid) and the python3 command of
// docs/hub.md, over a page the real hub wrote.
#include "browser_support.h"
#include "files.h"
#include "http_client.h"
#include "hub_process.h"
#include "test_client.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The lines of the guide docs/NAME from the first that starts with
// first_prefix to the next that is last_line (empty: that first line alone),
// unindented.
std::string guide_block(const std::string& guide, const std::string& first_prefix, const std::string& last_line) {
    std::stringstream readme(read_file(SOURCE_DIR + "/docs/" + guide));
    std::string out, line;
    bool inside = false;
    while (std::getline(readme, line)) {
        if (!inside && line.rfind(first_prefix, 0) == 0) inside = true;
        if (!inside) continue;
        out += (line.rfind("    ", 0) == 0 ? line.substr(4) : line) + "\n";
        if (last_line.empty() || line == last_line) return out;
    }
    return "";
}

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One HTTP/1.0 GET on 127.0.0.1:port for the site's server name, bounded in
// time; status 0 if none.
Response http_get(int port, const std::string& path) {
    HttpResponse raw = http_exchange(static_cast<unsigned>(port),
                                     "GET " + path + " HTTP/1.0\r\nHost: hub.example.org\r\n\r\n", 10000);
    Response r{raw.status, {}, raw.body};
    std::stringstream head(raw.headers);
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(c));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return r;
}

// A server process started here, stopped by its pid.
struct Served {
    pid_t pid = -1;
    Served() = default;
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    ~Served() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // Starts argv (output to log) and waits until the port answers.
    std::string start(const std::vector<std::string>& argv, const std::string& log, int port) {
        pid = spawn(argv, log, log, false);
        for (int i = 0; i < 500; ++i) {
            if (http_get(port, "/").status != 0) return "";
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return "the server exited: " + read_file(log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "the server did not answer: " + read_file(log);
    }
};

// nginx's own paths inside prefix, and the guide's site in its http block.
std::string nginx_conf(const std::string& prefix, const std::string& site) {
    return "daemon off;\n"
           "master_process off;\n"
           "pid " + prefix + "/nginx.pid;\n"
           "error_log " + prefix + "/error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "access_log " + prefix + "/access.log;\n"
           "client_body_temp_path " + prefix + "/body;\n"
           "proxy_temp_path " + prefix + "/proxy;\n"
           "fastcgi_temp_path " + prefix + "/fastcgi;\n"
           "uwsgi_temp_path " + prefix + "/uwsgi;\n"
           "scgi_temp_path " + prefix + "/scgi;\n" +
           site + "}\n";
}

const std::string EXPECTED_VIEW =
    "summary: Users connected: 2 \u00b7 Playing: 2 \u00b7 Games: 1 \u00b7 Not logged in: 0\n"
    "Game | Players | Group | In group | Members\n"
    "ABCD12345 | 2 | red | 1 | Alice [host]\n"
    "No group | 1 | \u2014\n";

// www/ as the hub leaves it for a web server, with two players.
void hub_www(const std::string& www) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    TestClient alice = TestClient::connect_from("127.0.0.41", hub.port);
    TestClient bob = TestClient::connect_from("127.0.0.42", hub.port);
    ASSERT_TRUE(alice.connected() && bob.connected());
    alice.send(make_login(make_mac(2, 0, 0, 0, 0, 41), "Alice", "ABCD12345"));
    alice.send(build_join_request(make_group_name("red")));
    bob.send(make_login(make_mac(2, 0, 0, 0, 0, 42), "Bob", "ABCD12345"));
    ASSERT_TRUE(hub.wait_for_log("joined ABCD12345 group red.\n")) << hub.log();
    ASSERT_TRUE(hub.wait_for_log("Bob (MAC: 02:00:00:00:00:2A - IP: 127.0.0.42) started playing")) << hub.log();
    // The hub may take Bob's login before Alice's join, so a page with Bob
    // alone can come first: wait for the page that shows both.
    auto shows_both = [](const std::string& page) {
        return page.find("<group name=\"red\" usercount=\"1\">") != std::string::npos &&
               page.find("<group name=\"Groupless\" usercount=\"1\" />") != std::string::npos;
    };
    std::string page;
    for (int i = 0; i < 500 && !shows_both(page = hub.read_file("www/status.xml")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(shows_both(page)) << page;
    // The hub goes on rewriting its page beside a temporary file, so the
    // copy takes the page that was read and leaves the temporary files out.
    fs::create_directory(www);
    for (const auto& entry : fs::directory_iterator(hub.dir + "/www")) {
        const std::string name = entry.path().filename().string();
        if (name == "status.xml")
            write_file(www + "/status.xml", page);
        else if (name.rfind("status.xml.", 0) != 0)
            fs::copy(entry.path(), www + "/" + name);
    }
    // Readable by a web server's worker, whoever it runs as.
    fs::permissions(www, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

const std::regex SHOWN_STATE("state: Updated at [^;]+; refreshing every 5 seconds\\.\n");

void expect_dashboard(const std::string& url, const std::string& dir, const std::string& name) {
    ASSERT_EQ(chromium(url, dir, name, false), "");
    std::string view = view_text(dir + "/" + name + ".html");
    size_t at = view.find("state: ");
    ASSERT_NE(at, std::string::npos) << view;
    size_t end = view.find('\n', at);
    EXPECT_TRUE(std::regex_match(view.substr(at, end + 1 - at), SHOWN_STATE)) << view;
    EXPECT_EQ(view.substr(0, at) + view.substr(end + 1), EXPECTED_VIEW);
    ASSERT_EQ(chromium(url, dir, name, true), "");
}

// Whether every directory from / down to path lets other users in, as
// nginx's workers (another user) need.
bool open_to_others(const std::string& path) {
    for (fs::path p = fs::absolute(path); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
        if (p == p.root_path()) break;
    }
    return true;
}

TEST(ReadmeServing, TheNginxSiteServesTheDashboardAtTheRoot) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const std::string dir = fresh_dir("nginx");
    if (!open_to_others(dir)) GTEST_SKIP() << dir << " is below a directory closed to nginx's workers";
    const std::string www = dir + "/www";
    hub_www(www);
    if (HasFatalFailure()) return;
    std::string site = guide_block("debian.md", "    server {", "    }");
    ASSERT_NE(site, "") << "docs/debian.md has no nginx site";
    const int port = static_cast<int>(free_loopback_port());
    std::smatch listen, root;
    ASSERT_TRUE(std::regex_search(site, listen, std::regex("listen [^;]+;"))) << site;
    site.replace(static_cast<size_t>(listen.position(0)), static_cast<size_t>(listen.length(0)),
                 "listen 127.0.0.1:" + std::to_string(port) + ";");
    ASSERT_TRUE(std::regex_search(site, root, std::regex("root [^;]+;"))) << site;
    site.replace(static_cast<size_t>(root.position(0)), static_cast<size_t>(root.length(0)), "root " + www + ";");
    write_file(dir + "/nginx.conf", nginx_conf(dir, site));
    Served nginx;
    ASSERT_EQ(nginx.start({"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
                          dir + "/nginx.out", port),
              "");

    struct Case {
        const char* path;
        const char* type;
        std::string body;
    };
    const Case cases[] = {
        {"/", "text/html", read_file(www + "/index.html")},
        {"/status.xml", "text/xml", read_file(www + "/status.xml")},
        {"/status.xsl", "text/xsl", read_file(www + "/status.xsl")},
    };
    for (const auto& c : cases) {
        Response r = http_get(port, c.path);
        EXPECT_EQ(r.status, 200) << c.path << "\n" << read_file(dir + "/error.log");
        EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
        EXPECT_EQ(r.headers["cache-control"], "no-cache") << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    // Links put into www/ are refused, wherever they lead.
    write_file(dir + "/secret.txt", "not for the web\n");
    fs::create_symlink(dir + "/secret.txt", www + "/secret.txt");
    fs::create_symlink("status.xml", www + "/linked.xml");
    for (const char* path : {"/secret.txt", "/linked.xml"}) {
        Response r = http_get(port, path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body.find("not for the web"), std::string::npos) << path;
        EXPECT_EQ(r.body.find("<solvantrix"), std::string::npos) << path;
    }
    expect_dashboard("http://127.0.0.1:" + std::to_string(port) + "/", dir, "nginx-dashboard");
}

TEST(ReadmeServing, ThePythonCommandServesTheDashboardAtTheRoot) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const std::string dir = fresh_dir("python-server");
    const std::string www = dir + "/www";
    hub_www(www);
    if (HasFatalFailure()) return;
    std::string line = guide_block("hub.md", "    python3 -m http.server", "");
    ASSERT_NE(line, "") << "docs/hub.md has no python3 command";
    const int port = static_cast<int>(free_loopback_port());
    std::vector<std::string> argv;
    std::stringstream words(line);
    for (std::string w; words >> w;) argv.push_back(w == "run/www" ? www : w == "8080" ? std::to_string(port) : w);
    Served server;
    ASSERT_EQ(server.start(argv, dir + "/server.log", port), "");
    Response r = http_get(port, "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html");
    EXPECT_EQ(r.body, read_file(www + "/index.html"));
    expect_dashboard("http://127.0.0.1:" + std::to_string(port) + "/", dir, "python-dashboard");
}

}  // namespace
