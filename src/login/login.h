// Login: checking a LoginRequest and entering the user into its game.
#pragma once

#include "hub/registry.h"
#include "protocol/packets.h"

// user is Waiting; packet is a private copy already taken from the inbox.
// On a bad packet the user is dropped.
void handle_login(User* user, LoginRequest packet);
