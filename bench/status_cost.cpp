// The cost of one status page rewrite, measured in process on a registry
// built to the size of a population: one game, every user logged in and in
// a group of 8. The hub rewrites the page on every admission, login, join,
// leave and drop, so this is the price of each of those events.
#include "bench.h"

#include "hub/list.h"
#include "hub/registry.h"
#include "platform/memory.h"
#include "status/status_page.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

// Rewrites timed per population: enough for a stable median, bounded in time.
static constexpr int REWRITES = 200;
static constexpr auto TIME_LIMIT = std::chrono::seconds(5);

void bench_registry_build(int users) {
    Game* game = static_cast<Game*>(memory_alloc_zeroed(sizeof(Game)));
    memcpy(game->product_code.bytes, "ABCD12345", PRODUCT_CODE_SIZE);
    list_insert_head<&Game::list_next, &Game::list_prev>(registry.games, game);
    Group* group = nullptr;
    for (int i = 0; i < users; ++i) {
        if (i % 8 == 0) {
            group = static_cast<Group*>(memory_alloc_zeroed(sizeof(Group)));
            group->game = game;
            char name[16];
            snprintf(name, sizeof name, "G%04d", (i / 8) % 10000);
            memcpy(group->name.bytes, name, strlen(name));
            list_insert_head<&Group::list_next, &Group::list_prev>(game->groups, group);
            ++game->group_count;
        }
        User* user = static_cast<User*>(memory_alloc_zeroed(sizeof(User)));
        user->socket = -1;
        snprintf(user->nickname.bytes, sizeof user->nickname.bytes, "bench%04d", i);
        user->game = game;
        user->group = group;
        list_insert_head<&User::list_next, &User::list_prev>(registry.users, user);
        list_insert_head<&User::member_next, &User::member_prev>(group->members, user);
        ++group->player_count;
        ++game->player_count;
        ++registry.user_count;
    }
}

void bench_registry_free() {
    list_for_each_safe<&User::list_next>(registry.users, [](User* u) { memory_free(u); });
    list_for_each_safe<&Game::list_next>(registry.games, [](Game* g) {
        list_for_each_safe<&Group::list_next>(g->groups, [](Group* group) { memory_free(group); });
        memory_free(g);
    });
    registry = Registry{};
}

double status_page_rewrite_ms(int users, const BenchPaths& paths) {
    char temp[] = "/tmp/solvantrix-bench-status-XXXXXX";
    if (!mkdtemp(temp)) return 0;
    std::string dir = temp;
    std::filesystem::path back = std::filesystem::current_path();
    double median = 0;
    if (prepare_bench_dir(paths, dir) && chdir(dir.c_str()) == 0) {
        // The catalogue knows the game, as after its first login.
        std::string row = "sqlite3 database.db \"INSERT INTO productids(id, name) VALUES('ABCD12345', 'ABCD12345');\"";
        if (system(row.c_str()) != 0) fprintf(stderr, "solvantrix-bench: cannot add the catalogue row\n");
        bench_registry_build(users);
        write_status_page();  // the first one warms the file system's caches
        std::vector<double> ms;
        BenchClock::time_point limit = BenchClock::now() + TIME_LIMIT;
        for (int i = 0; i < REWRITES && BenchClock::now() < limit; ++i) {
            BenchClock::time_point start = BenchClock::now();
            write_status_page();
            ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
        }
        bench_registry_free();
        std::sort(ms.begin(), ms.end());
        median = percentile(ms, 0.5);
        std::filesystem::current_path(back);
    }
    std::filesystem::remove_all(dir);
    return median;
}
