// A catalogue's rows as the fleet tool's tests compare them.
#pragma once

#include <sqlite3.h>
#include <string>

// One query's rows on the catalogue at path, read-only, as "a|b" lines.
inline std::string query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, sql.c_str(),
            [](void* text, int n, char** values, char**) {
                std::string& o = *static_cast<std::string*>(text);
                for (int i = 0; i < n; ++i) o += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
                o += "\n";
                return 0;
            },
            &out, nullptr);
    }
    sqlite3_close(db);
    return out;
}
