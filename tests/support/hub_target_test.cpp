// The one setting that chooses where the hub under test runs: each value
// it takes and what it makes of it, and the values it refuses.
#include "hub_target.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

struct Chosen {
    const char* setting;
    std::string name;
    std::vector<std::string> program;
    std::vector<std::string> client;
    std::string line_end;
    int stop_signal;
    bool connects_at_login;
    bool namespace_of_the_run;
    std::vector<std::string> first_args;
    std::string image;
};

TEST(HubTarget, EachSettingChoosesItsBackend) {
    const std::vector<std::string> local = {SOLVANTRIX_HUB_BINARY};
    const Chosen cases[] = {
        {nullptr, "local", local, {}, "\n", SIGTERM, false, false, {}, ""},
        {"", "local", local, {}, "\n", SIGTERM, false, false, {}, ""},
        {"local", "local", local, {}, "\n", SIGTERM, false, false, {}, ""},
        {"fleet", "fleet", local, {}, "\n", SIGTERM, true, false, {"--proxy-protocol-from", "127.0.0.1/32"}, ""},
        {"wine:/opt/hub win", "wine", {"/usr/lib/wine/wine64", "/opt/hub win/solvantrix-hub.exe"},
         {"/usr/lib/wine/wine64", "/opt/hub win/solvantrix-client.exe"}, "\r\n", SIGINT, false, true, {}, ""},
        // The image's own tag has a colon too.
        {"container:localhost/solvantrix-hub:test-1", "container", {}, {}, "\n", SIGTERM, false, false, {},
         "localhost/solvantrix-hub:test-1"},
    };
    for (const Chosen& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        HubTarget t;
        ASSERT_EQ(choose_hub_target(c.setting, t), "");
        EXPECT_EQ(t.name, c.name);
        EXPECT_EQ(t.program, c.program);
        EXPECT_EQ(t.client, c.client);
        EXPECT_EQ(t.line_end, c.line_end);
        EXPECT_EQ(t.stop_signal, c.stop_signal);
        EXPECT_EQ(t.connects_at_login, c.connects_at_login);
        EXPECT_EQ(t.namespace_of_the_run, c.namespace_of_the_run);
        EXPECT_EQ(t.first_args, c.first_args);
        EXPECT_EQ(t.image, c.image);
        EXPECT_EQ(t.windows, c.name == "wine");
        EXPECT_TRUE(t.command && t.start && t.log && t.release);
    }
}

// The old value "windows" among them: a run that meant another backend
// must not test this machine's build instead.
TEST(HubTarget, SettingsThatNameNoBackendAreRefusedAndChooseNothing) {
    for (const char* setting : {"windows", "Local", "local:", "wine", "wine:", "fleet:/usr/bin/x", "container",
                                "container:", "podman:image", " local"}) {
        SCOPED_TRACE(setting);
        HubTarget t;
        t.name = "untouched";
        EXPECT_EQ(choose_hub_target(setting, t), std::string("SOLVANTRIX_TEST_TARGET is '") + setting +
                                                     "'; it must be local, wine:DIR, fleet or container:IMAGE");
        EXPECT_EQ(t.name, "untouched");
    }
}

TEST(HubTarget, UnknownSettingEndsTheTestProgramWithStatusTwo) {
    EXPECT_EXIT(
        {
            setenv("SOLVANTRIX_TEST_TARGET", "windows", 1);
            hub_target();
        },
        ::testing::ExitedWithCode(2),
        "^SOLVANTRIX_TEST_TARGET is 'windows'; it must be local, wine:DIR, fleet or container:IMAGE\n$");
}

}  // namespace
