// Parsing the exporter's options. The listen address is checked strictly
// because it is handed to the HTTP server as its port list.
#include "options.h"

#include <cstring>

std::string exporter_usage() {
    return "Usage: solvantrix-hub-exporter [--listen HOST:PORT] [--status PATH]\n"
           "         [--hub-listen HOST:PORT] [--max-games N] [--max-groups N]\n"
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

// Digits only, at most max; no sign, no spaces.
static bool parse_decimal(const std::string& text, unsigned max, unsigned& value) {
    if (text.empty() || text.size() > 5) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= max;
}

bool is_ipv4(const std::string& text) {
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = text.find('.', start);
        if ((part < 3) != (dot != std::string::npos)) return false;
        std::string octet = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        unsigned value = 0;
        if (octet.size() > 3 || !parse_decimal(octet, 255, value)) return false;
        start = dot + 1;
    }
    return true;
}

bool parse_listen_address(const std::string& text, std::string& host, unsigned& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string h = text.substr(0, colon);
    if (!is_ipv4(h)) return false;
    if (!parse_decimal(text.substr(colon + 1), 65535, port)) return false;
    host = h;
    return true;
}

std::string parse_exporter_options(int argc, char** argv, ExporterOptions& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--listen" || arg == "--status" || arg == "--max-games" || arg == "--max-groups" ||
                   arg == "--hub-listen" || arg == "--www") {
            if (i + 1 >= argc) return arg + " needs a value";
            std::string value = argv[++i];
            if (arg == "--max-games" || arg == "--max-groups") {
                unsigned& limit = arg == "--max-games" ? options.max_games : options.max_groups;
                if (!parse_decimal(value, 99999, limit)) return arg + " needs a number of 0 to 99999, not " + value;
            } else if (arg == "--hub-listen") {
                if (!parse_listen_address(value, options.hub_host, options.hub_port))
                    return "--hub-listen needs HOST:PORT with an IPv4 address and a port of 0 to 65535, not " + value;
            } else if (arg == "--www") {
                if (value.empty()) return "--www needs a directory";
                options.www_dir = value;
            } else if (arg == "--status") {
                if (value.empty()) return "--status needs a path";
                options.status_path = value;
            } else if (!parse_listen_address(value, options.host, options.port)) {
                return "--listen needs HOST:PORT with an IPv4 address and a port of 0 to 65535, not " + value;
            }
        } else {
            return "unknown argument " + arg;
        }
    }
    return "";
}
