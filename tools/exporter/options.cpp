// Parsing the exporter's options. The listen address is checked strictly
// because it is handed to the HTTP server as its port list.
#include "options.h"

#include <cstring>

// Of the defaults only the --listen port comes from its constant. The others in the text (27312,
// 50, 10, the addresses and the status path) are typed in and have to be kept in step with
// ExporterOptions by hand.
std::string exporter_usage() {
    return "Usage: solvantrix-hub-exporter [--listen HOST:PORT] [--status PATH]\n"
           "         [--hub-listen HOST:PORT] [--control PATH] [--max-games N] [--max-groups N]\n"
           "         [--www DIR]\n"
           "Serves the Solvantrix hub's status page as Prometheus metrics on\n"
           "http://HOST:PORT/metrics, reading the page anew at every scrape.\n"
           "\n"
           "  --listen HOST:PORT  IPv4 address and port to listen on\n"
           "                      (default 127.0.0.1:" +
           std::to_string(DEFAULT_EXPORTER_PORT) +
           "; port 0 takes a free one)\n"
           "  --status PATH       the hub's status page (default www/status.xml)\n"
           "  --hub-listen HOST:PORT  the hub's --listen, whose port is looked up in\n"
           "                      the kernel's TCP table at every scrape (default\n"
           "                      0.0.0.0:27312; port 0: not looked up)\n"
           "  --control PATH      the hub's control socket, asked at every scrape\n"
           "                      whether the hub is draining and how many bans it\n"
           "                      holds (default: not asked)\n"
           "  --max-games N       series for the N games with most players, the rest\n"
           "                      summed as game=\"(other games)\" (default 50)\n"
           "  --max-groups N      series for the N largest groups of each of those\n"
           "                      games, the rest as group=\"(other groups)\"\n"
           "                      (default 10; 0: no group series)\n"
           "  --www DIR           also serve the hub's dashboard from its www directory:\n"
           "                      index.html (at / too), status.xml and status.xsl\n"
           "  --help              print this help and exit\n"
           "\n"
           "Exit status: 0 after SIGINT or SIGTERM or --help; 1 when it cannot listen;\n"
           "2 for a bad command line.\n";
}

// Digits only, at most max, read as every program of the hub reads them.
static bool parse_decimal(const std::string& text, unsigned max, unsigned& value) {
    uint32_t parsed = 0;
    // Four arguments select the other overload, so this is no recursion. value is written after
    // success alone, and a refused text leaves the option as it was.
    if (!parse_decimal(text, 5, max, parsed)) return false;
    value = parsed;
    return true;
}

bool is_ipv4(const std::string& text) {
    // The parsed bytes are thrown away; the caller wants just the verdict.
    uint8_t address[4];
    return parse_ipv4(text, address);
}

bool parse_listen_address(const std::string& text, std::string& host, unsigned& port) {
    uint8_t address[4];
    uint16_t parsed_port = 0;
    // host and port are untouched until the whole text has passed, so a failure cannot leave a new
    // host beside an old port.
    if (!parse_ipv4_endpoint(text, address, parsed_port)) return false;
    host = text.substr(0, text.rfind(':'));
    port = parsed_port;
    return true;
}

// Parsing stops at the first problem, with the options before it already stored, so options is fit
// for use only when the result is empty. An option given twice keeps its last value.
std::string parse_exporter_options(int argc, char** argv, ExporterOptions& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // The loop goes on after this, so a mistake later on the line is still reported in
            // spite of --help.
            options.help = true;
        } else if (arg == "--listen" || arg == "--status" || arg == "--max-games" || arg == "--max-groups" ||
                   arg == "--hub-listen" || arg == "--control" || arg == "--www") {
            // The next argument is taken as the value whatever it looks like: "--status --help"
            // sets the path to "--help".
            if (i + 1 >= argc) return arg + " needs a value";
            std::string value = argv[++i];
            if (arg == "--max-games" || arg == "--max-groups") {
                // The reference lets both limits share one check and one message. Zero passes for
                // either of them.
                unsigned& limit = arg == "--max-games" ? options.max_games : options.max_groups;
                if (!parse_decimal(value, 99999, limit)) return arg + " needs a number of 0 to 99999, not " + value;
            } else if (arg == "--hub-listen") {
                if (!parse_listen_address(value, options.hub_host, options.hub_port))
                    return "--hub-listen needs HOST:PORT with an IPv4 address and a port of 0 to 65535, not " + value;
            } else if (arg == "--www") {
                // An empty www_dir means that no dashboard is served, so an empty value is refused
                // rather than quietly switching it off.
                if (value.empty()) return "--www needs a directory";
                options.www_dir = value;
            } else if (arg == "--control") {
                // Empty stands for "not asked" in control_path, hence the same refusal.
                if (value.empty()) return "--control needs a path";
                options.control_path = value;
            } else if (arg == "--status") {
                if (value.empty()) return "--status needs a path";
                options.status_path = value;
            } else if (!parse_listen_address(value, options.host, options.port)) {
                // This last branch means --listen only because the other names are tested before
                // it. An option added to the outer list without a branch of its own would be read
                // as a listen address.
                return "--listen needs HOST:PORT with an IPv4 address and a port of 0 to 65535, not " + value;
            }
        } else {
            // Names must match whole, so "--max-games=5" ends up here, as does any stray word.
            return "unknown argument " + arg;
        }
    }
    return "";
}
