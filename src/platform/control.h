// The operators' control socket as the system offers it: a local stream
// socket at a path (a Unix-domain socket on POSIX, control_posix.cpp; an
// AF_UNIX socket on Windows, control_windows.cpp). Connections on it are
// read and written with net_recv and net_send like any other socket.
#pragma once

#include "platform/net.h"

#include <string>

// Listens, non-blocking, on a new socket at path, which only its owner and
// group may connect to (mode 0660 on POSIX). A stale socket left at path by
// a hub that is gone is replaced; anything else at path (a file, a
// directory, a socket that a live process still listens on) is refused.
// Returns the socket, or INVALID_SOCKET_HANDLE with one line in problem.
Socket control_listen(const std::string& path, std::string& problem);
// Accepts one connection, non-blocking; INVALID_SOCKET_HANDLE when none waits.
Socket control_accept(Socket listener);
// Who is at the other end, for the log: "uid N" on POSIX, the account on
// Windows.
std::string control_peer_name(Socket connection);
// Closes the listener and removes its path.
void control_close(Socket listener, const std::string& path);

// The operator's side: a blocking connection to the socket at path, whose
// receives give up after timeout_ms. INVALID_SOCKET_HANDLE with one line in
// problem when it cannot be made.
Socket control_connect(const std::string& path, int timeout_ms, std::string& problem);
