// Coverage-guided fuzzing of the operators' command parser, and of running
// what it accepts against an empty hub. Each input is a set of lines. A
// refused line must say why in one line of text; an accepted one must be
// whole (a ban's kind and value, a duration in range, an announcement that
// fits one packet); and every reply must be lines of text ending in an
// empty line. Commands that would write the catalogue are parsed, not run.
#include "hub/control.h"
#include "hub/control_commands.h"
#include "hub/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] static void fail(const char* what, const std::string& line) {
    fprintf(stderr, "control fuzzer: %s: [%s]\n", what, line.c_str());
    abort();
}

static void discard_log(const char*, size_t) {}

static bool text_line(const std::string& line) {
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

static void check_parse(const std::string& line, const ControlCommand& c) {
    if ((c.verb == ControlVerb::Refused) == c.problem.empty()) fail("problem set for an accepted line, or not for a refused one", line);
    if (!text_line(c.problem)) fail("problem not one line of text", line);
    if (c.duration_seconds < 0 || c.duration_seconds > BAN_DURATION_MAX_SECONDS) fail("duration out of range", line);
    if (c.verb == ControlVerb::Announce && (c.text.empty() || c.text.size() > ANNOUNCE_MAX)) fail("announcement size", line);
    if ((c.verb == ControlVerb::BanAdd || c.verb == ControlVerb::BanDel) && (c.kind.empty() || c.argument.empty()))
        fail("ban without kind or value", line);
    if (c.verb == ControlVerb::Kick && c.argument.empty()) fail("kick without a target", line);
}

static void check_reply(const std::string& line, const std::string& reply) {
    if (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\n") != 0) fail("reply without its empty line", line);
    size_t start = 0;
    while (start < reply.size() - 1) {
        size_t end = reply.find('\n', start);
        if (end == start) fail("empty line inside a reply", line);
        if (!text_line(reply.substr(start, end - start))) fail("reply line not text", line);
        start = end + 1;
    }
}

static bool writes_catalogue(ControlVerb verb) { return verb == ControlVerb::BanAdd || verb == ControlVerb::BanDel; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        log_set_sink(discard_log);
        ready = true;
    }
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.size() > CONTROL_LINE_MAX) continue;
        ControlCommand c = parse_control_command(line);
        check_parse(line, c);
        if (writes_catalogue(c.verb) || c.verb == ControlVerb::Quit) continue;
        // Text lines are what the socket lets through to be run.
        if (!text_line(line)) continue;
        check_reply(line, run_control_command(c, "uid 0"));
    }
    return 0;
}
