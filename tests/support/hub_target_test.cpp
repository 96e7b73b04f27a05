// The one setting that chooses where the hub under test runs: each value
// it takes and what it makes of it, and the values it refuses.
#include "hub_target.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// What a backend is, in one line: its name, each setting of its own, and
// whether it has all its operations.
std::string describe(const HubTarget& t) {
    auto words = [](const std::vector<std::string>& list) {
        std::string text;
        for (const std::string& w : list) text += "[" + w + "]";
        return text;
    };
    std::string line_end = t.line_end == "\r\n" ? "CRLF" : t.line_end == "\n" ? "LF" : "other";
    return t.name + " windows=" + std::to_string(t.windows) + " program=" + words(t.program) +
           " client=" + words(t.client) + " line_end=" + line_end + " stop=" + std::to_string(t.stop_signal) +
           " at_login=" + std::to_string(t.connects_at_login) +
           " run_namespace=" + std::to_string(t.namespace_of_the_run) + " first_args=" + words(t.first_args) +
           " image=" + t.image + " operations=" + std::to_string(t.command && t.start && t.signal && t.log && t.release);
}

TEST(HubTarget, EachSettingChoosesItsBackend) {
    const std::string hub = std::string("[") + SOLVANTRIX_HUB_BINARY + "]";
    const std::string local = "local windows=0 program=" + hub +
                              " client= line_end=LF stop=15 at_login=0 run_namespace=0 first_args= image= operations=1";
    struct Case {
        const char* setting;
        std::string chosen;
    };
    const Case cases[] = {
        {nullptr, local},
        {"", local},
        {"local", local},
        {"fleet", "fleet windows=0 program=" + hub +
                      " client= line_end=LF stop=15 at_login=1 run_namespace=0"
                      " first_args=[--proxy-protocol-from][127.0.0.1/32] image= operations=1"},
        {"wine:/opt/hub win",
         "wine windows=1 program=[/usr/lib/wine/wine64][/opt/hub win/solvantrix-hub.exe]"
         " client=[/usr/lib/wine/wine64][/opt/hub win/solvantrix-client.exe] line_end=CRLF stop=2 at_login=0"
         " run_namespace=1 first_args= image= operations=1"},
        // The image's own tag has a colon too.
        {"container:localhost/solvantrix-hub:test-1",
         "container windows=0 program= client= line_end=LF stop=15 at_login=0 run_namespace=0 first_args="
         " image=localhost/solvantrix-hub:test-1 operations=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        HubTarget t;
        ASSERT_EQ(choose_hub_target(c.setting, t), "");
        EXPECT_EQ(describe(t), c.chosen);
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
