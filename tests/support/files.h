// Whole-file reads and writes for tests.
#pragma once

#include <string>

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's content with text.
void write_file(const std::string& path, const std::string& text);
// Creates a new directory named stem-XXXXXX (a unique ending) in the
// system's temporary directory; returns its path, empty on failure.
std::string make_temp_directory(const std::string& stem);
