// What the browser tests share (see browser_support.h).
#include "browser_support.h"

#include "child_process.h"
#include "files.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// Runs the outside programs the browser tests depend on and collects their output in files. A web
// server is started through spawn and stays up until its WebServer object is destroyed, while
// Chromium and the Python table reader go through run_process, which waits for them under a
// deadline. A page address comes from WebServer::url, chromium loads it and saves the DOM, and
// view_text turns that dump into text. The server start and chromium report failure as a returned
// message, empty on success; view_text records a test failure instead.
static const std::string TABLE_TEXT = SOURCE_DIR + "/tests/browser/table_text.py";

// A non-empty CHROMIUM wins and is returned unchecked. Otherwise the first executable match in
// PATH order is taken, skipping empty entries; an empty result means none was found.
std::string chromium_path() {
    if (const char* env = getenv("CHROMIUM"); env && *env) return env;
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/chromium";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
            bool own_group) {
    ChildOptions o;
    o.output_file = out_path;
    o.errors_file = err_path;
    o.own_group = own_group;
    return start_child(argv, o);
}

// Runs argv with stdout and stderr sent to files, in its own process group,
// killing that group if it outlives the time. Returns the exit status, or -1.
int run_process(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
                int timeout_ms) {
    pid_t pid = spawn(argv, out_path, err_path, true);
    if (pid < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs. A child ended by a signal
        // gives -1, the same as a timeout or a failed start.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            // The negative pid signals the whole group, so the child's own helpers in it die too;
            // this relies on spawn having been asked for an own group.
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

WebServer::~WebServer() {
    // The guard matters: kill with 0 or -1 would signal the test's own group or every process it
    // may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

std::string WebServer::start(const std::vector<std::string>& argv, const std::string& log) {
    log_path = log;
    // Emptied here, so that an old log is never read for the new port.
    write_file(log_path, "");
    pid = spawn(argv, log_path, log_path, false);
    std::regex port_line("port ([0-9]+)");
    // 500 tries with 20 ms pauses give the server about 10 seconds to print its port.
    for (int i = 0; i < 500; ++i) {
        std::smatch m;
        std::string text = read_file(log_path);
        if (std::regex_search(text, m, port_line)) {
            port = std::stoi(m[1]);
            return "";
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            // The child is already reaped here, so its pid is forgotten; the destructor would
            // otherwise signal a number the system may have reused.
            pid = -1;
            return "the web server exited: " + text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The pid is kept on this path, so the destructor still stops the slow server.
    return "the web server did not start: " + read_file(log_path);
}

// The slash is added here, so path comes without one: "status.xml", not "/status.xml".
std::string WebServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
}

std::string static_server(WebServer& server, const std::string& root) {
    // Port 0 lets the system pick a free port, which start reads from the log. Without -u, Python
    // would buffer output sent to a file and the port line could stay unseen.
    return server.start({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root, "0"},
                        root + "/server.log");
}

// Loads url in a fresh headless Chromium and saves the DOM after its
// scripts ran as <name>.html, or a screenshot as <name>.png. Returns an
// error message, empty on success.
std::string chromium(const std::string& url, const std::string& dir, const std::string& name, bool screenshot,
                     int virtual_ms) {
    std::string binary = chromium_path();
    if (binary.empty())
        return "chromium not found (set CHROMIUM or install the test packages: scripts/install-deps.sh test)";
    char profile[] = "/tmp/solvantrix-chromium-XXXXXX";
    if (!mkdtemp(profile)) return "cannot make a browser profile directory";
    std::vector<std::string> argv = {binary,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--window-size=1100,700",
                                     std::string("--user-data-dir=") + profile,
                                     "--virtual-time-budget=" + std::to_string(virtual_ms)};
    // The sandbox cannot start as root; anyone else keeps it.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    if (screenshot)
        argv.push_back("--screenshot=" + dir + "/" + name + ".png");
    else
        argv.push_back("--dump-dom");
    argv.push_back(url);
    // Standard output is the DOM itself when dumping, hence .html. The 90 seconds are real time,
    // separate from the page's virtual_ms.
    int status = run_process(argv, dir + "/" + name + (screenshot ? ".out" : ".html"), dir + "/" + name + ".err",
                             90000);
    // Removed before the status is looked at, so a failed run leaves no profile behind either.
    fs::remove_all(profile);
    if (status != 0)
        return "chromium failed (" + std::to_string(status) + ") on " + url + ":\n" + read_file(dir + "/" + name + ".err");
    if (screenshot && fs::file_size(dir + "/" + name + ".png") == 0) return "empty screenshot of " + url;
    return "";
}

// The summary, state and table rows of a dumped DOM, as table_text.py
// prints them.
std::string view_text(const std::string& dom_path) {
    std::string out = dom_path + ".txt";
    int status = run_process({"python3", TABLE_TEXT, dom_path}, out, out + ".err", 30000);
    // A failed script does not stop the caller, which still gets whatever was printed.
    EXPECT_EQ(status, 0) << read_file(out + ".err");
    return read_file(out);
}

std::string fresh_dir(const std::string& name) {
    std::string dir = ARTEFACTS + "/" + name;
    // Clears what an earlier run left, so old output cannot pass for new; a missing directory is
    // no error.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void copy_shipped_files(const std::string& dir) {
    fs::create_directories(dir);
    for (const char* f : {"index.html", "status.xsl"})
        fs::copy_file(SOURCE_DIR + "/share/www/" + f, dir + "/" + f, fs::copy_options::overwrite_existing);
}
