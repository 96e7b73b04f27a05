// The operators' control socket as the system offers it: a local stream at
// a path (a Unix-domain socket on POSIX, control_posix.cpp; a named pipe on
// Windows, control_windows.cpp, where PATH names \\.\pipe\PATH). Its
// connections are read, written and closed with the calls below, which
// never wait on the hub's side.
#pragma once

#include "platform/net.h"

#include <string>

// Listens, non-blocking, on a new socket at path, which only its owner and
// group may connect to (mode 0660 on POSIX). A stale socket left at path by
// a hub that is gone is replaced; anything else at path (a file, a
// directory, a socket that a live process still listens on) is refused.
// Returns the socket, or INVALID_SOCKET_HANDLE with one line in problem.
Socket control_listen(const std::string& path, std::string& problem);
// The listening socket at path that the service manager made and handed to
// this process when it started it (on POSIX the LISTEN_PID and LISTEN_FDS
// protocol, descriptors from 3 on), made non-blocking. Its owner, group and
// mode are the manager's, and it stays at path after the hub: close it with
// control_end. INVALID_SOCKET_HANDLE when none was handed over for path,
// and always on Windows.
Socket control_take_inherited(const std::string& path);
// Accepts one connection, non-blocking; INVALID_SOCKET_HANDLE when none waits.
Socket control_accept(Socket listener);
// Who is at the other end, for the log: "uid N" on POSIX, the account on
// Windows.
std::string control_peer_name(Socket connection);
// Closes the listener and removes its path.
void control_close(Socket listener, const std::string& path);

// What control_recv returns when nothing has come yet.
constexpr long CONTROL_NOTHING_YET = -1;
// Returns the bytes received, 0 when the peer closed or the connection
// failed, CONTROL_NOTHING_YET when nothing waits (or, on the operator's
// side, when the timeout passed).
long control_recv(Socket connection, void* buffer, size_t length);
// Returns the bytes taken (0 when there is no room now), -1 on failure.
long control_send(Socket connection, const void* buffer, size_t length);
// Closes a connection; what it was sent and its peer has not read yet
// stays readable for the peer.
void control_end(Socket connection);

// The operator's side: a blocking connection to the socket at path, whose
// receives give up after timeout_ms. INVALID_SOCKET_HANDLE with one line in
// problem when it cannot be made.
Socket control_connect(const std::string& path, int timeout_ms, std::string& problem);
// Where the operator's side connects when it is given no path: the socket
// the packaged service makes on POSIX, /run/solvantrix-hub/control.sock; on
// Windows the pipe \\.\pipe\solvantrix-hub, which a hub serves when started
// with --control solvantrix-hub, as the guides install its service.
const char* control_default_path();
