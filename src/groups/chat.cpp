// Relaying chat within a group, and the hub's own broadcast.
#include "groups/groups.h"

#include "hub/log.h"
#include "protocol/packets.h"

// Every user in any group hears the hub; the nickname field stays all zero.
static void broadcast(const char* text) {
    ChatRelay relay = build_chat_relay(text, nullptr);
    for (User* u = registry.users; u; u = u->list_next)
        if (u->group) send_packet(u, relay);
}

void relay_chat(User* sender, const char* text) {
    if (!sender) {
        broadcast(text);
        return;
    }
    Group* group = sender->group;
    if (!group) {
        log_event("%s attempted to send a text message without joining a %s group first.\n",
                  user_tag(sender).c_str(), escaped(sender->game->product_code).c_str());
        drop_user(sender);
        return;
    }
    ChatRelay relay = build_chat_relay(text, &sender->nickname);
    int count = 0;
    for (User* m = group->members; m; m = m->member_next) {
        if (m == sender) continue;
        send_packet(m, relay);
        ++count;
    }
    if (count == 0) return;
    log_event("%s sent \"%s\" to %d players in %s group %s.\n", user_tag(sender).c_str(),
              escaped(text, CHAT_TEXT_SIZE).c_str(), count, escaped(group->game->product_code).c_str(),
              escaped(group->name).c_str());
}
