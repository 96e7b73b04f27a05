// This build installed into a temporary DESTDIR, as `cmake --install` puts
// it on an operator's machine, and a way to run the installed programs.
#pragma once

#include "files.h"

#include <string>
#include <vector>

struct InstalledTree {
    std::string destdir;  // empty when installing failed
    std::string error;    // why installing failed, with cmake's output

    // Where an installed absolute path (e.g. "/usr/local/bin/x") really is.
    std::string at(const std::string& installed_path) const { return destdir + installed_path; }
    std::string hub() const;
    std::string prepare() const;
    std::string share() const;  // the installed share directory
    std::string unit() const;   // the installed solvantrix-hub.service
};

// Installs on the first call in this process; later calls return the same.
const InstalledTree& installed_tree();

struct ProgramResult {
    int status = -1;  // exit status; -1 for a death by signal or a time-out
    std::string out;
    std::string err;
};

// Runs argv[0] with its arguments in directory cwd and collects both
// output streams; kills it after timeout_ms.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                          int timeout_ms = 20000);

// A fresh temporary directory, removed at exit unless SOLVANTRIX_KEEP_TEST_DIRS is set.
std::string make_temp_dir(const std::string& tag);

// Permission bits of path, or -1 when it does not exist.
int mode_of(const std::string& path);
