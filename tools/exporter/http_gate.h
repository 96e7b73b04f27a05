// What the HTTP server lets through to the metrics handler: GET /metrics
// and nothing else, since the library's handler answers every path below
// its prefix, and only for a Host header that names this machine.
#pragma once

#include <CivetServer.h>
#include <string>

// Callbacks for the Exposer: a foreign Host gets 421, any other path 404,
// any other method 405. listen_host is the exporter's --listen address.
CivetCallbacks metrics_only_callbacks(const std::string& listen_host);

// Whether a Host header's value is one the exporter answers: 127.0.0.1,
// localhost or listen_host (for 0.0.0.0: any IPv4 address), each with or
// without a port. A page in a browser that reaches the exporter under a
// name of its own (DNS rebinding) sends that name, and is refused.
bool host_is_served(const std::string& host, const std::string& listen_host);
