// The socket calls of the test client, POSIX (test_socket_posix.cpp) or
// Windows Sockets (test_socket_windows.cpp), on plain int handles.
#pragma once

#include <cstddef>
#include <cstdint>

// Connects from source_ip (e.g. "127.0.0.7") to 127.0.0.1:port with
// TCP_NODELAY; returns the socket or -1.
int test_socket_connect(const char* source_ip, uint16_t port);
// The same without waiting (POSIX only): a non-blocking socket whose connect
// is in progress, or -1.
int test_socket_start_connect(const char* source_ip, uint16_t port);
// POSIX only, for load drivers and the fuzzer: a non-blocking socket from
// the IPv4 address source to address:port (both in host order), with
// TCP_NODELAY, its connect begun; -1 with errno set when the socket, the
// bind or the connect fails at once.
int test_socket_start_connect_to(uint32_t source, uint32_t address, uint16_t port);
// POSIX only: true when the connect begun on s completes within the time.
bool test_socket_wait_connected(int s, int timeout_ms);
// Sends what it can in one call; returns the count or -1. Never SIGPIPE.
long test_socket_send(int s, const void* bytes, size_t length);
// One receive; returns the count, 0 at the peer's close, or -1.
long test_socket_recv(int s, void* buffer, size_t length);
// True when the last failed receive saw a reset connection.
bool test_socket_was_reset();
// True when the socket becomes readable (or closed) within the time.
bool test_socket_wait_readable(int s, int timeout_ms);
void test_socket_close(int s);
// Closes with SO_LINGER 0, so the peer sees a reset.
void test_socket_reset(int s);
// Lets this process hold more than 1024 sockets (POSIX; Windows has no limit).
void test_socket_raise_limit();
