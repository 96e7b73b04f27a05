// The tests that need a user namespace of their own skip, saying why, where
// the kernel refuses one: user_namespace_refused() as another user outside
// a chroot and inside one. The chroot is of this very root (a recursive
// bind of / in a mount namespace of the child's own), so everything the
// function needs is there and nothing of it outlives the child.
#include "hub_process.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

static const uid_t NOBODY = 65534;

// In a child, as nobody, chrooted first if asked: what
// user_namespace_refused() says, or what went wrong before it could ask.
static std::string refusal_as_nobody(bool chrooted) {
    char root[] = "/tmp/solvantrix-chroot-XXXXXX";
    if (!mkdtemp(root)) return std::string("mkdtemp: ") + strerror(errno);
    int out[2];
    if (pipe(out) != 0) return std::string("pipe: ") + strerror(errno);
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::string said;
        if (chrooted && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("/", root, nullptr, MS_BIND | MS_REC, nullptr) != 0 || chroot(root) != 0 ||
                         chdir("/") != 0))
            said = std::string("cannot make the chroot: ") + strerror(errno);
        else if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            said = std::string("cannot become nobody: ") + strerror(errno);
        else
            said = user_namespace_refused();
        ssize_t written = write(out[1], said.data(), said.size());
        _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::filesystem::remove(root);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + said;
    return said;
}

TEST(UserNamespace, RefusedInAChrootWithTheReasonAndGrantedOutside) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to chroot and to become another user";
    EXPECT_EQ(user_namespace_refused(), "");
    EXPECT_EQ(refusal_as_nobody(false), "");
    EXPECT_EQ(refusal_as_nobody(true),
              "the kernel refuses this user a user namespace (unshare: Operation not permitted), as it does in a "
              "chroot; this test needs one");
}
