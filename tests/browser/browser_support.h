// What the browser tests share: running a program with a time limit, a
// static web server on loopback, headless Chromium loads, and the view a
// dumped DOM shows.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

inline const std::string SOURCE_DIR = SOLVANTRIX_SOURCE_DIR;
inline const std::string ARTEFACTS = SOLVANTRIX_BROWSER_ARTEFACTS;

// Chromium from $CHROMIUM, else from PATH; empty if there is none.
std::string chromium_path();

// Starts argv with stdout and stderr sent to files (the same file when the
// paths are equal), in a process group of its own if asked. Returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
            bool own_group);

// Runs argv with stdout and stderr sent to files, in its own process group,
// killing that group if it outlives the time. Returns the exit status, or -1.
int run_process(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
                int timeout_ms);

// A web server on 127.0.0.1 that this test started, stopped with it.
struct WebServer {
    pid_t pid = -1;
    int port = 0;
    std::string log_path;

    WebServer() = default;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    ~WebServer();

    // Starts argv, which must print "port N" with the port it listens on.
    std::string start(const std::vector<std::string>& argv, const std::string& log);
    std::string url(const std::string& path) const;
};

// Python's static server on root, on a free port.
std::string static_server(WebServer& server, const std::string& root);

// Loads url in a fresh headless Chromium and saves the DOM after its
// scripts ran as <name>.html, or a screenshot as <name>.png. Returns an
// error message, empty on success.
std::string chromium(const std::string& url, const std::string& dir, const std::string& name, bool screenshot,
                     int virtual_ms = 3000);

// The summary, state and table rows of a dumped DOM, as table_text.py
// prints them.
std::string view_text(const std::string& dom_path);

// ARTEFACTS/name, emptied.
std::string fresh_dir(const std::string& name);
// index.html and status.xsl from share/www/ into dir.
void copy_shipped_files(const std::string& dir);
