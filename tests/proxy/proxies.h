// Debian's HAProxy and nginx in front of the real hub, each started by the
// test on loopback with the project's shipped configuration (its ports and
// addresses replaced) in a temporary directory, and stopped by its pid.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ProxyProcess {
    pid_t pid = -1;
    std::string dir;          // its configuration, output and runtime files
    std::string output_path;  // its standard output and standard error
    unsigned short port = 0;  // where players connect

    ProxyProcess() = default;
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;
    ~ProxyProcess();

    // Runs argv with its output into output_path and waits until something
    // listens on 127.0.0.1:port (read from /proc/net/tcp, so that the wait
    // makes no connection the hub would see). Returns "" or what went wrong.
    std::string start(const std::vector<std::string>& argv);
    std::string output() const;
    // SIGTERM, a bounded wait, SIGKILL if need be; removes dir.
    void stop();
};

// The shipped share/proxy/haproxy.cfg for players on 127.0.0.1:front and a
// hub on 127.0.0.1:hub. version1: the file's own change to version 1 headers
// (send-proxy and the health check's three lines).
std::string shipped_haproxy_config(unsigned short front, unsigned short hub, bool version1);
// The shipped share/proxy/nginx-stream.conf for the same two ports.
std::string shipped_nginx_config(unsigned short front, unsigned short hub);

// HAProxy in the foreground with a global section of the test's own (output
// to standard output, a stats socket in dir) before config.
std::string start_haproxy(ProxyProcess& proxy, const std::string& config, unsigned short front);
// nginx in the foreground with its stream module, its own paths in dir and
// config at the top level.
std::string start_nginx(ProxyProcess& proxy, const std::string& config, unsigned short front);

// One command to HAProxy's stats socket and its whole answer.
std::string haproxy_command(const ProxyProcess& proxy, const std::string& command);

// True while something listens on 127.0.0.1:port (or on all addresses).
bool loopback_port_listening(unsigned short port);

// text with every occurrence of from replaced by to.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

struct HubProcess;
// The hub's page once it reads expected, or as it reads after timeout_ms:
// the hub rewrites it just after the log line of the change.
std::string page_once(const HubProcess& hub, const std::string& expected, int timeout_ms = 3000);
