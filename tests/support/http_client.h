// A minimal HTTP/1.0 client for the tests of the exporter and of the web
// servers: one request over loopback, bounded in time, the whole response kept.
#pragma once

#include <string>

struct HttpResponse {
    int status = 0;        // 0: no parsable response
    std::string headers;   // the status line and the header lines
    std::string body;
    std::string error;     // why there is no response, empty otherwise
};

// Sends request (the raw bytes) to 127.0.0.1:port and reads until the peer
// closes or timeout_ms passes.
HttpResponse http_exchange(unsigned port, const std::string& request, int timeout_ms = 5000);
HttpResponse http_get(unsigned port, const std::string& target, int timeout_ms = 5000);
// The query string form of text (every byte but letters and digits as %XX).
std::string url_encode(const std::string& text);
// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned free_loopback_port();
