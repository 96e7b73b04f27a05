// The ways to a hub's catalogue: this machine, or ssh.
#include "fleet_transport.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

static const char FIRST_LINE[] = "solvantrix-fleet-rows 1";
static const char LAST_LINE[] = "end";

static std::string hex(const std::string& bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out.empty() ? "-" : out;
}

static bool unhex(const std::string& text, std::string& out) {
    out.clear();
    if (text == "-") return true;
    if (text.empty() || text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (char c : text.substr(i, 2)) {
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        out += static_cast<char>(value);
    }
    return true;
}

std::string rows_text(const CatalogueRows& rows) {
    std::string out = std::string(FIRST_LINE) + "\n";
    for (const auto& [id, name] : rows.names) out += "name " + hex(id) + " " + hex(name) + "\n";
    for (const auto& [from, to] : rows.crosslinks) out += "link " + hex(from) + " " + hex(to) + "\n";
    return out + LAST_LINE + "\n";
}

std::string parse_rows_text(const std::string& text, CatalogueRows& rows) {
    rows = CatalogueRows{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != FIRST_LINE) return "the rows do not begin with \"" + std::string(FIRST_LINE) + "\"";
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        if (line == LAST_LINE) {
            if (in.peek() != EOF) return "something follows the rows' last line";
            return "";
        }
        std::istringstream words(line);
        std::string kind, first, second, extra;
        words >> kind >> first >> second;
        std::pair<std::string, std::string> row;
        if ((kind != "name" && kind != "link") || words >> extra || !unhex(first, row.first) || !unhex(second, row.second))
            return "line " + std::to_string(number) + " of the rows is not a name or a link";
        (kind == "name" ? rows.names : rows.crosslinks).push_back(row);
    }
    return "the rows end before their last line (cut off?)";
}

// A word for the remote shell, which reads the command ssh hands it.
static std::string shell_quoted(const std::string& word) { return "'" + word + "'"; }

// Runs ssh with the rows on its standard input; its own complaints and the
// remote tool's go to our standard error.
static std::string copy_over_ssh(const FleetHub& hub, const CatalogueRows& rows, const RemoteSettings& remote) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return strerror(errno);
    std::string command = shell_quoted(remote.program) + " --apply-catalogue " + shell_quoted(hub.catalogue_path);
    pid_t child = fork();
    if (child < 0) {
        close(input[0]);
        close(input[1]);
        return strerror(errno);
    }
    if (child == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp(remote.ssh.c_str(), remote.ssh.c_str(), "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
               "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2", "--", hub.ssh_destination.c_str(),
               command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    std::string text = rows_text(rows);
    // A hub's machine that hangs up early must not end the tool.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(input[1], text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(input[1]);
    signal(SIGPIPE, previous);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && done == text.size()) return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "cannot run " + remote.ssh;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 255) return "cannot reach " + hub.ssh_destination + " with " + remote.ssh;
    return "its machine's fleet tool did not write the rows (exit " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
}

std::string copy_rows_to_hub(const FleetHub& hub, const CatalogueRows& rows, const RemoteSettings& remote) {
    if (hub.ssh_destination.empty()) return copy_to_local_catalogue(hub.catalogue_path, rows);
    return copy_over_ssh(hub, rows, remote);
}
