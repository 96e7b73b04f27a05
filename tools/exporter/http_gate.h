// What the HTTP server lets through to the metrics handler: GET /metrics
// and nothing else, since the library's handler answers every path below
// its prefix.
#pragma once

#include <CivetServer.h>

// Callbacks for the Exposer: any other path gets 404, any other method 405.
CivetCallbacks metrics_only_callbacks();
