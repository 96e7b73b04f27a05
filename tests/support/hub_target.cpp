// Which backend the hub under test runs on: SOLVANTRIX_TEST_TARGET, read
// here and nowhere else.
#include "hub_target.h"

#include <cstdio>
#include <cstdlib>

// Turns the setting into one HubTarget that lasts for the whole process. The text is split at its
// first colon, the name picks the backend's factory, and the first call of hub_target() stores the
// result, so a later change of the environment has no effect. The line-end conversion depends on
// that stored target.
std::string choose_hub_target(const char* setting, HubTarget& target) {
    const std::string text = setting ? setting : "";
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : text.substr(colon + 1);
    // Kept apart from an empty argument, so that "local:" is refused while "local" is accepted.
    const bool has_argument = colon != std::string::npos;
    if ((name.empty() || name == "local") && !has_argument) {
        target = local_hub_target();
    } else if (name == "fleet" && !has_argument) {
        target = fleet_hub_target();
    } else if (name == "wine" && !argument.empty()) {
        target = wine_hub_target(argument);
    } else if (name == "container" && !argument.empty()) {
        target = container_hub_target(argument);
    } else {
        return "SOLVANTRIX_TEST_TARGET is '" + text + "'; it must be local, wine:DIR, fleet or container:IMAGE";
    }
    return "";
}

static HubTarget read_hub_target() {
    HubTarget target;
    const std::string failed = choose_hub_target(getenv("SOLVANTRIX_TEST_TARGET"), target);
    if (!failed.empty()) {
        fprintf(stderr, "%s\n", failed.c_str());
        exit(2);
    }
    return target;
}

const HubTarget& hub_target() {
    static const HubTarget target = read_hub_target();
    return target;
}

std::string from_target_text(const std::string& raw) {
    if (hub_target().line_end == "\n") return raw;
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // A \r at the very end of the text stays. Only the \r next to the \n is dropped: "a\r\r\n"
        // becomes "a\r\n".
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else if (raw[i] == '\n') {
            out += "<LF without CR>\n";
        } else {
            out += raw[i];
        }
    }
    return out;
}
