// A thin socket layer in the vocabulary the hub is written in (start-up,
// non-blocking mode, last error), over POSIX sockets (net_posix.cpp) or
// Windows Sockets 2 (net_windows.cpp); the build picks one.
#pragma once

#include <cstddef>
#include <cstdint>

// A Windows socket handle is a kernel handle, and those only ever use their
// low 32 bits, so it fits here as well as a POSIX descriptor does.
using Socket = int;
constexpr Socket INVALID_SOCKET_HANDLE = -1;

// The hub tells "nothing to read yet" apart from real failures by these two
// error numbers (the Windows Sockets ones); net_last_error() maps the POSIX
// would-block report to the first.
constexpr int NET_WOULD_BLOCK = 10035;
constexpr int NET_TRY_AGAIN = 11002;

// Starts the socket layer (on Windows, WSAStartup with the version given,
// e.g. 0x0202). Returns 0 on success. On POSIX there is nothing to start, but
// process-wide settings the hub relies on are made here: SIGPIPE is ignored
// and the open-file limit is raised.
int net_startup(uint16_t version);

Socket net_socket_tcp();
// The listener's address option, which must keep a second hub off the port
// and let a restarted hub bind while the connections the old one closed are
// still in TIME_WAIT. POSIX: SO_REUSEADDR, which does both. Windows: neither
// option. There SO_REUSEADDR would let another socket share the listening
// port, and SO_EXCLUSIVEADDRUSE refuses every new bind of the port for as
// long as connections the old listener accepted are in TIME_WAIT (up to
// about 2 minutes after a shutdown that closed every user), while the
// default already refuses a second bind of a port that is listening.
int net_set_reuseaddr(Socket s);
int net_set_nonblocking(Socket s);
int net_set_nodelay(Socket s);
// Binds to an IPv4 address given as four bytes in network order.
int net_bind(Socket s, const uint8_t address[4], uint16_t port);
int net_listen(Socket s, int backlog);
// Accepts one connection; on success stores the peer's IPv4 address (network
// byte order, as reported) in ip. Returns INVALID_SOCKET_HANDLE on failure.
Socket net_accept(Socket listener, uint8_t ip[4]);
// Returns bytes received, 0 when the peer closed, -1 on failure.
long net_recv(Socket s, void* buffer, size_t length);
// Like net_recv, but leaves the bytes in the socket for the next receive.
long net_peek(Socket s, void* buffer, size_t length);
// Never raises SIGPIPE, whatever the peer did.
long net_send(Socket s, const void* buffer, size_t length);
int net_close(Socket s);
// The error of the last socket call, with would-block reported as NET_WOULD_BLOCK.
int net_last_error();
// The system's text for an error number from net_last_error(), without a
// trailing full stop or line end, written into out (always terminated).
void net_error_text(int error, char* out, size_t size);
// The port a socket is bound to (tests listen on an ephemeral port).
uint16_t net_local_port(Socket s);
