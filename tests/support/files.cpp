// Whole-file reads and writes for tests.
#include "files.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

// Reads and replaces whole files in binary mode, so that bytes pass unchanged, and makes temporary
// directories under random names.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string make_temp_directory(const std::string& stem) {
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937 random(std::random_device{}());
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return "";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem + "-";
        // sizeof counts the terminating zero, so 1 comes off to keep it out of the name.
        for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
        std::filesystem::path dir = base / name;
        // create_directory returns false for a name already taken, and the loop then draws
        // another, up to 100 times.
        if (std::filesystem::create_directory(dir, error)) return dir.string();
    }
    return "";
}
