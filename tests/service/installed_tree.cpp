// Installing this build into a temporary DESTDIR and running what it installed.
#include "installed_tree.h"

#include "child_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Every temporary directory of this process, removed when it ends.
struct TempDirs {
    std::vector<std::string> dirs;
    // Runs during static destruction at a normal exit. The variable counts as set even when its
    // value is empty.
    ~TempDirs() {
        if (getenv("SOLVANTRIX_KEEP_TEST_DIRS")) return;
        for (const std::string& d : dirs) {
            // With an error code remove_all reports a failed removal instead of throwing, and an
            // exception leaving this destructor would end the process.
            std::error_code ignored;
            std::filesystem::remove_all(d, ignored);
        }
    }
};
TempDirs temp_dirs;

ProgramResult run_with_env(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::vector<std::string>& env, int timeout_ms) {
    // One directory serves all runs, and the counter keeps their files apart: the first run writes
    // 1.out and 1.err, the second 2.out and 2.err.
    static std::string scratch = make_temp_dir("output");
    static int runs = 0;
    ++runs;
    std::string out_path = scratch + "/" + std::to_string(runs) + ".out";
    std::string err_path = scratch + "/" + std::to_string(runs) + ".err";
    ProgramResult result;
    ChildOptions o;
    o.dir = cwd;
    o.output_file = out_path;
    o.errors_file = err_path;
    o.environment = env;
    pid_t pid = start_child(argv, o);
    // The output is read after this wait, when the child has finished writing or its time is up.
    result.status = wait_child_exit(pid, timeout_ms);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

}  // namespace

std::string InstalledTree::hub() const { return at(SOLVANTRIX_INSTALL_BINDIR "/solvantrix-hub"); }
std::string InstalledTree::prepare() const { return at(SOLVANTRIX_INSTALL_BINDIR "/solvantrix-hub-prepare"); }
std::string InstalledTree::share() const { return at(SOLVANTRIX_INSTALL_DATADIR); }
std::string InstalledTree::unit() const { return at(SOLVANTRIX_INSTALL_UNITDIR "/solvantrix-hub.service"); }

// The static initialiser runs once, so a failed install is remembered as well and not tried again.
const InstalledTree& installed_tree() {
    static InstalledTree tree = [] {
        InstalledTree t;
        std::string destdir = make_temp_dir("destdir");
        ProgramResult r = run_with_env({SOLVANTRIX_CMAKE_COMMAND, "--install", SOLVANTRIX_BUILD_DIR}, destdir,
                                       {"DESTDIR=" + destdir}, 120000);
        // On failure destdir stays empty, and at() would then return the path on the real system
        // unchanged. Callers must check error before using any path.
        if (r.status == 0)
            t.destdir = destdir;
        else
            t.error = "cmake --install failed:\n" + r.out + r.err;
        return t;
    }();
    return tree;
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& cwd, int timeout_ms) {
    return run_with_env(argv, cwd, {}, timeout_ms);
}

std::string make_temp_dir(const std::string& tag) {
    std::string pattern = "/tmp/solvantrix-svc-" + tag + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
    // On failure nothing is registered for removal.
    if (!mkdtemp(pattern.data())) return "";
    temp_dirs.dirs.push_back(pattern);
    return pattern;
}


int mode_of(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    // Drops the file type but keeps the setuid, setgid and sticky bits: a regular file's 0100644
    // gives 0644, a sticky directory's 041777 gives 01777.
    return static_cast<int>(st.st_mode & 07777);
}
