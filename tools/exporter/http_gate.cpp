// The request filter in front of the metrics handler.
#include "http_gate.h"

#include <civetweb.h>
#include <cstring>

static int refuse_other_requests(mg_connection* conn) {
    const mg_request_info* request = mg_get_request_info(conn);
    const char* path = request->local_uri_raw ? request->local_uri_raw : "";
    if (strcmp(path, "/metrics") != 0) {
        mg_send_http_error(conn, 404, "Not found: the metrics are at /metrics\n");
        return 404;
    }
    if (strcmp(request->request_method, "GET") != 0) {
        mg_send_http_error(conn, 405, "Only GET is served\n");
        return 405;
    }
    return 0;  // on to the metrics handler
}

CivetCallbacks metrics_only_callbacks() {
    CivetCallbacks callbacks;
    callbacks.begin_request = refuse_other_requests;
    return callbacks;
}
