// Helpers for the hostile-client tests against the real hub: raw loopback
// connections in bulk, the end every test shares (a newcomer served, then a
// clean shutdown), and an audit of the whole log.
#pragma once

#include "hub_fixture.h"
#include "hub_process.h"
#include "test_client.h"

#include <string>
#include <vector>

// The status page of an empty hub, as the last drop of a shutdown leaves it.
extern const char* const EMPTY_STATUS_PAGE;

// "Nick (MAC: 02:00:00:00:HI:LO - IP: a.b.c.d)" for a fixture client index.
std::string tag_of(const std::string& nickname, int index);

// Starts a non-blocking connection from the client address of index to the
// real hub; returns the socket (connection in progress) or -1.
int start_connect(unsigned short port, int index);
// Waits until every socket has connected or failed, at most timeout_ms;
// sockets that did not connect are closed and set to -1.
void finish_connects(std::vector<int>& sockets, int timeout_ms);
// True once the hub has closed the connection (EOF or reset).
bool hub_closed(int fd, int timeout_ms);
void close_with_reset(int fd);

// Logs in a client of the real hub and waits for its "started playing" line.
TestClient logged_in(const HubProcess& hub, int index, const std::string& nickname, const std::string& code);
// Logs in and joins group; waits for the "joined" line, leaves replies unread.
TestClient joined(const HubProcess& hub, int index, const std::string& nickname, const std::string& code,
                  const std::string& group);

// Reads the status page's root usercount, -1 if there is none.
int status_usercount(const HubProcess& hub);
// Waits until the status page counts this many users.
bool wait_for_usercount(const HubProcess& hub, int count, int timeout_ms);

// Walks the log and returns the first inconsistency, or "": every line is
// whole; per address, admissions and drops alternate, a user logs in at
// most once and only while admitted, every line about a user comes while
// it is admitted, and with at_exit every admitted user has been dropped.
std::string audit_log(const std::string& start_line, const std::string& log, bool at_exit);
// Counts lines that begin with prefix.
int count_lines(const std::string& log, const std::string& prefix);
