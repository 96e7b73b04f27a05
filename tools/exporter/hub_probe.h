// Whether something listens on the hub's TCP port, from the kernel's view
// of this network namespace's TCP sockets, without connecting: a connection
// would count as a user, rewrite the page and take the prober's address.
#pragma once

#include <string>

// Whether table, in the format of /proc/net/tcp, lists a socket in the
// listening state on port, bound to host or to 0.0.0.0 (any socket on the
// port when host is 0.0.0.0).
bool tcp_table_lists_listener(const std::string& table, const std::string& host, unsigned port);

// The same question put to the kernel through sock_diag for that one port,
// so a scrape costs the same beside 10 or 100,000 connections. 1, 0, or -1
// when netlink cannot be used.
int sock_diag_listening(const std::string& host, unsigned port);

// 1 when the hub's port is listening, 0 when not, -1 when neither
// sock_diag nor the table can be read (then nothing is known).
int hub_port_listening(const std::string& host, unsigned port);
