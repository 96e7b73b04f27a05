// What the HTTP server lets through to the metrics handler: GET /metrics
// and nothing else, since the library's handler answers every path below
// its prefix, and only for a Host header that names this machine. With a
// www directory it also serves the hub's dashboard from it.
#pragma once

#include <CivetServer.h>
#include <string>

// Callbacks for the Exposer: a foreign Host gets 421, any other path 404,
// any other method 405. listen_host is the exporter's --listen address;
// www_dir, unless empty, the hub's www/, whose index.html (also at /),
// status.xml and status.xsl are then answered too.
CivetCallbacks metrics_only_callbacks(const std::string& listen_host, const std::string& www_dir);

// Whether a Host header's value is one the exporter answers: 127.0.0.1,
// localhost or listen_host (for 0.0.0.0: any IPv4 address), each with or
// without a port. A page in a browser that reaches the exporter under a
// name of its own (DNS rebinding) sends that name, and is refused.
bool host_is_served(const std::string& host, const std::string& listen_host);
