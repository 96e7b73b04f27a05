// The command-line client's connection to the hub, its standard input and
// its stop request (Ctrl-C), over POSIX (client_io_posix.cpp) or Windows
// (client_io_windows.cpp). Problems come back as the text the client prints.
#pragma once

#include "protocol/fields.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using ClientClock = std::chrono::steady_clock;

// Starts the socket library where there is one; "" or the complaint.
std::string client_io_startup();
// Resolves address, connects within the timeout (from source unless it is
// empty) and puts the socket into non-blocking mode. On success stores the
// socket and the local address the hub sees; returns "" or the complaint.
std::string client_io_connect(const std::string& address, uint16_t port, const std::string& source,
                              double timeout_seconds, int& socket, Ipv4Address& local);
// Sends all bytes; false when the connection is gone.
bool client_io_send(int socket, const void* bytes, size_t length);

enum class Received { Data, Nothing, Closed, Failed };
// One receive: Data (count in n), Nothing yet, Closed by the hub (end of
// stream or reset), or Failed with the complaint in problem.
Received client_io_receive(int socket, void* buffer, size_t length, size_t& n, std::string& problem);
// No more sending; the hub sees the end of our stream.
void client_io_shutdown_send(int socket);
void client_io_close(int socket);

struct Ready {
    bool socket = false;  // readable, closed or failed
    bool input = false;   // standard input has bytes or has ended
};
// Waits until the socket (and, with_input, standard input) is ready, the
// deadline passes or a stop is requested. False with the complaint when
// waiting itself fails.
bool client_io_wait(int socket, bool with_input, ClientClock::time_point deadline, Ready& ready,
                    std::string& problem);
// Reads standard input: the count, 0 at its end, -1 when nothing is there yet.
long client_io_read_input(char* buffer, size_t length);
bool client_io_input_is_terminal();
// The keys that end typed input: Ctrl-D on POSIX, Ctrl-Z Enter on Windows.
const char* client_io_end_of_input_keys();

// Readies the console (console_prepare) for the whole run. On Windows a
// stop (Ctrl-C, Ctrl-Break, closing the console) then puts the console's
// settings back before it ends the client, in every mode.
void client_io_prepare_console();
// From now on, SIGINT and SIGTERM (Ctrl-C, Ctrl-Break, closing the console)
// only set the stop request, which every wait returns for.
void client_io_catch_stop();
bool client_io_stop_requested();
