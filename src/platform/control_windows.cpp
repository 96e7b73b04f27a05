// The control socket on Windows. Not built yet: a hub started with
// --control refuses to start rather than run without the socket it was
// asked for.
#include "platform/control.h"

Socket control_listen(const std::string& path, std::string& problem) {
    problem = "'" + path + "': the control socket is not available on Windows yet";
    return INVALID_SOCKET_HANDLE;
}

Socket control_accept(Socket listener) {
    (void)listener;
    return INVALID_SOCKET_HANDLE;
}

std::string control_peer_name(Socket connection) {
    (void)connection;
    return "account unknown";
}

void control_close(Socket listener, const std::string& path) {
    (void)listener;
    (void)path;
}

Socket control_connect(const std::string& path, int timeout_ms, std::string& problem) {
    (void)timeout_ms;
    problem = "cannot connect to '" + path + "': the control socket is not available on Windows yet";
    return INVALID_SOCKET_HANDLE;
}
