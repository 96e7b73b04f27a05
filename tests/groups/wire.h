// Hub-to-client packets laid out by hand, byte by byte, as the tests expect
// them on the wire; nothing here uses the hub's own builders.
#pragma once

#include "test_client.h"

#include <string>

// The address of a client index (client_address), as 4 bytes.
Ipv4Address ip_of(int index);

Bytes peer_info(const std::string& nickname_field, const MacAddress& mac, int index);
Bytes peer_left(int index);
// name is the 8 stored bytes, zero-padded if shorter.
Bytes scan_entry(const std::string& name, const MacAddress& host_mac);
Bytes scan_end();
Bytes host_notice(const MacAddress& host_mac);
// sender_field is the 128-byte nickname field, zero-padded if shorter; empty
// for the hub's own message.
Bytes chat_relay(const std::string& text, const std::string& sender_field);
