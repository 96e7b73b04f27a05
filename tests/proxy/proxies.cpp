// Starting, asking and stopping the real proxies in front of the hub.
#include "proxies.h"

#include "files.h"
#include "hub_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Turns the shipped proxy configurations into ones a test can run, then manages the proxy process
// behind them. A config function swaps the ports and addresses in the text; start_haproxy or
// start_nginx puts settings of the test's own in front, writes the result into a fresh directory
// and hands the command line to ProxyProcess::start. That directory ties the rest together: it
// holds the output that failure messages quote and the stats socket that haproxy_command connects
// to, so both are usable only until stop() removes it. Functions that start something return an
// empty string on success.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains from is
    // not replaced again. from must not be empty.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

static std::string shipped(const std::string& name) {
    return read_file(std::string(SOLVANTRIX_SOURCE_DIR) + "/share/proxy/" + name);
}

std::string shipped_haproxy_config(unsigned short front, unsigned short hub, bool version1) {
    std::string text = shipped("haproxy.cfg");
    // The indentation and the line end are part of the match, so only the exact shipped line
    // changes. If the shipped wording differs, the text stays as it was and no error is reported.
    text = replace_all(text, "    bind :27312\n", "    bind 127.0.0.1:" + std::to_string(front) + "\n");
    text = replace_all(text, " 127.0.0.1:27313 ", " 127.0.0.1:" + std::to_string(hub) + " ");
    if (version1) {
        text = replace_all(text, " send-proxy-v2 ", " send-proxy ");
        text = replace_all(text, "    # option tcp-check\n", "    option tcp-check\n");
        text = replace_all(text, "    # tcp-check ", "    tcp-check ");
    }
    return text;
}

std::string shipped_nginx_config(unsigned short front, unsigned short hub) {
    std::string text = shipped("nginx-stream.conf");
    text = replace_all(text, "        listen 27312;\n", "        listen 127.0.0.1:" + std::to_string(front) + ";\n");
    return replace_all(text, " 127.0.0.1:27313;\n", " 127.0.0.1:" + std::to_string(hub) + ";\n");
}

bool loopback_port_listening(unsigned short port) {
    char wanted_loopback[32], wanted_any[32];
    snprintf(wanted_loopback, sizeof wanted_loopback, "0100007F:%04X", port);
    snprintf(wanted_any, sizeof wanted_any, "00000000:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is LISTEN; connections that merely use the same local port have other states
        // and do not count.
        if (state == "0A" && (local == wanted_loopback || local == wanted_any)) return true;
    }
    return false;
}

ProxyProcess::~ProxyProcess() { stop(); }

// dir, output_path and port must be set before this call, as prepare() does.
std::string ProxyProcess::start(const std::vector<std::string>& argv) {
    pid = start_program(argv, dir, output_path);
    if (pid < 0) return "cannot fork";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!loopback_port_listening(port)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has already reaped the child, so its pid is forgotten and stop() cannot
            // signal a process that reuses the number.
            pid = -1;
            return argv[0] + " ended at its start:\n" + output();
        }
        // The process may still be running here; pid is kept so that stop() ends it.
        if (std::chrono::steady_clock::now() > deadline) return argv[0] + " did not listen:\n" + output();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

std::string ProxyProcess::output() const { return read_file(output_path); }

void ProxyProcess::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait_child_exit(pid, 5000);  // kills it after the wait
    }
    // Any value of the variable, even an empty one, keeps the directory for inspection.
    if (!dir.empty() && !getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
    dir.clear();
}

static std::string prepare(ProxyProcess& proxy, const std::string& stem, unsigned short front) {
    proxy.dir = make_temp_directory(stem);
    if (proxy.dir.empty()) return "cannot make a temporary directory";
    proxy.output_path = proxy.dir + "/output.log";
    proxy.port = front;
    return "";
}

std::string start_haproxy(ProxyProcess& proxy, const std::string& config, unsigned short front) {
    std::string made = prepare(proxy, "solvantrix-haproxy", front);
    if (!made.empty()) return made;
    write_file(proxy.dir + "/haproxy.cfg", "global\n"
                                           "    log stdout format raw local0\n"
                                           "    stats socket " + proxy.dir + "/stats.sock\n\n" + config);
    // -db keeps HAProxy in the foreground, so the pid that start() watches and stop() signals is
    // the proxy itself.
    return proxy.start({"haproxy", "-db", "-f", proxy.dir + "/haproxy.cfg"});
}

std::string start_nginx(ProxyProcess& proxy, const std::string& config, unsigned short front) {
    std::string made = prepare(proxy, "solvantrix-nginx", front);
    if (!made.empty()) return made;
    const std::string& d = proxy.dir;
    // Without "daemon off" the started process would exit after forking, and start() would take
    // that for a failed start. With no master process, that one pid also serves the connections.
    write_file(d + "/nginx.conf", "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                                  "daemon off;\n"
                                  "master_process off;\n"
                                  "pid " + d + "/nginx.pid;\n"
                                  "error_log " + d + "/error.log info;\n"
                                  "events { worker_connections 256; }\n" + config);
    return proxy.start({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
}

std::string haproxy_command(const ProxyProcess& proxy, const std::string& command) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = proxy.dir + "/stats.sock";
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return "";
    }
    std::string line = command + "\n";
    if (write(s, line.data(), line.size()) < 0) {
        close(s);
        return "";
    }
    std::string answer;
    char buffer[4096];
    // HAProxy closes the connection after answering one command, which ends this loop; a read
    // error ends it too, with whatever has arrived.
    for (ssize_t n; (n = read(s, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    close(s);
    return answer;
}

std::string page_once(const HubProcess& hub, const std::string& expected, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string page = hub.read_file("www/status.xml");
        // The page is read before the clock is checked, so even a timeout of 0 gives one reading,
        // and a late page is returned for the caller to compare.
        if (page == expected || std::chrono::steady_clock::now() > deadline) return page;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
