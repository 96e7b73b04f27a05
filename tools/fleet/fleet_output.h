// Where the fleet tool writes: an output directory that only its owner (the
// tool's own user) can change, and files in it that are always new, so that
// nothing anyone else placed there is written through or read back.
#pragma once

#include <string>

// Opens OUTDIR, which must be a directory (not a link to one) owned by the
// tool's user and writable by no one else. Returns its descriptor, or -1
// with the reason.
int open_out_dir(const std::string& path, std::string& reason);

// Creates NAME in the directory and writes TEXT to disk. The name must not
// exist yet, not even as a link. Returns "" or the reason.
std::string write_new_file(int dir, const std::string& name, const std::string& text);

// A path the tool puts into HAProxy's configuration or hands to a hub: no
// blank, control character, quote, backslash or '#', none of which reads
// the same there.
bool plain_path(const std::string& path);
