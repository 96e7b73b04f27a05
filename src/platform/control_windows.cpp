// The control socket on Windows. Not built yet: a hub started with
// --control refuses to start rather than run without the socket it was
// asked for.
#include "platform/control.h"

Socket control_listen(const std::string& path, std::string& problem) {
    problem = "--control: '" + path + "': the control socket is not available on Windows yet";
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
