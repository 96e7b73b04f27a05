// The request filter in front of the metrics handler.
#include "http_gate.h"

#include "options.h"
#include "status_read.h"

#include <civetweb.h>
#include <cstring>
#include <strings.h>

// Set once before the server starts; read by its threads.
static std::string served_listen_host;
static std::string served_www_dir;  // empty: no dashboard

struct DashboardFile {
    const char* path;  // as requested
    const char* file;  // in the www directory
    const char* type;
};

// The hub's www/ as it writes and ships it, and nothing else of that
// directory: the page, its stylesheet and the dashboard that reads both.
static const DashboardFile DASHBOARD_FILES[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/status.xml", "status.xml", "text/xml; charset=utf-8"},
    {"/status.xsl", "status.xsl", "text/xsl; charset=utf-8"},
};

static const DashboardFile* dashboard_file(const char* path) {
    if (served_www_dir.empty()) return nullptr;
    for (const DashboardFile& f : DASHBOARD_FILES)
        if (strcmp(path, f.path) == 0) return &f;
    return nullptr;
}

// Read whole like the status page (no link followed, nothing but a regular
// file, bounded), and never cached, since the page changes every second.
static int send_dashboard_file(mg_connection* conn, const DashboardFile& f) {
    PageFile file;
    if (!read_page_file(served_www_dir + "/" + f.file, MAX_STATUS_PAGE_BYTES, file).empty()) {
        mg_send_http_error(conn, 404, "Not found: %s is not in the hub's www directory\n", f.file);
        return 404;
    }
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Content-Type", f.type, -1);
    mg_response_header_add(conn, "Cache-Control", "no-cache", -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(file.text.size()).c_str(), -1);
    mg_response_header_send(conn);
    mg_write(conn, file.text.data(), file.text.size());
    return 200;
}

static std::string without_port(const std::string& host) {
    size_t colon = host.find(':');
    if (colon == std::string::npos) return host;
    std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return "";
    return host.substr(0, colon);
}

bool host_is_served(const std::string& host, const std::string& listen_host) {
    std::string name = without_port(host);
    if (name.empty()) return false;
    if (name == "127.0.0.1" || strcasecmp(name.c_str(), "localhost") == 0 || name == listen_host) return true;
    return listen_host == "0.0.0.0" && is_ipv4(name);
}

static int refuse_other_requests(mg_connection* conn) {
    const mg_request_info* request = mg_get_request_info(conn);
    // A request without Host (HTTP/1.0) does not come from a browser.
    const char* host = mg_get_header(conn, "Host");
    if (host && !host_is_served(host, served_listen_host)) {
        mg_send_http_error(conn, 421, "This exporter answers only for 127.0.0.1, localhost or its listen address\n");
        return 421;
    }
    const char* path = request->local_uri_raw ? request->local_uri_raw : "";
    const DashboardFile* file = dashboard_file(path);
    if (file && strcmp(request->request_method, "GET") == 0) return send_dashboard_file(conn, *file);
    if (strcmp(path, "/metrics") != 0 && !file) {
        mg_send_http_error(conn, 404, "Not found: the metrics are at /metrics\n");
        return 404;
    }
    if (strcmp(request->request_method, "GET") != 0) {
        mg_send_http_error(conn, 405, "Only GET is served\n");
        return 405;
    }
    return 0;  // on to the metrics handler
}

CivetCallbacks metrics_only_callbacks(const std::string& listen_host, const std::string& www_dir) {
    served_listen_host = listen_host;
    served_www_dir = www_dir;
    CivetCallbacks callbacks;
    callbacks.begin_request = refuse_other_requests;
    return callbacks;
}
