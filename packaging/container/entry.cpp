// solvantrix-hub-container: the entry point of the hub's container image.
// The image holds no shell, so this program does what the service unit's
// ExecStartPre= and ExecStart= do: it runs the first-run step in the data
// volume, then replaces itself with the hub there. The hub thus stays the
// container's PID 1, and `podman stop`'s SIGTERM reaches its own handler,
// which gives the orderly shutdown. Its arguments are passed to the hub.
// Linux only: the images are the only place it runs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* const PROGRAM = "solvantrix-hub-container";
// The image's layout (packaging/container/build-images.sh makes it).
static const char* const DATA_DIR = "/data";
static const char* const SHARE_DIR = "/usr/share/solvantrix-hub";
static const char* const PREPARE = "/usr/bin/solvantrix-hub-prepare";
static const char* const HUB = "/usr/bin/solvantrix-hub";

// The hub writes its catalogue's journal and its status page into the
// volume, so a volume it cannot write is refused before anything starts,
// with the remedy rather than the first failed write.
static bool data_dir_writable() {
    struct statvfs fs;
    if (statvfs(DATA_DIR, &fs) != 0) {
        fprintf(stderr, "%s: cannot use %s: %s\n", PROGRAM, DATA_DIR, strerror(errno));
        return false;
    }
    if (fs.f_flag & ST_RDONLY) {
        fprintf(stderr,
                "%s: %s is mounted read-only; the hub keeps its catalogue and status page there: "
                "mount the volume read-write\n",
                PROGRAM, DATA_DIR);
        return false;
    }
    if (access(DATA_DIR, W_OK) != 0) {
        fprintf(stderr, "%s: %s is not writable by uid %u (%s): give the volume to that user\n", PROGRAM,
                DATA_DIR, static_cast<unsigned>(getuid()), strerror(errno));
        return false;
    }
    return true;
}

// Runs the first-run step in the current directory (the volume) and returns
// its exit status; its own lines, a refusal among them, reach the log as
// they are.
static int run_prepare() {
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "%s: cannot start %s: %s\n", PROGRAM, PREPARE, strerror(errno));
        return 1;
    }
    if (child == 0) {
        execl(PREPARE, PREPARE, "--share", SHARE_DIR, ".", static_cast<char*>(nullptr));
        fprintf(stderr, "%s: cannot run %s: %s\n", PROGRAM, PREPARE, strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "%s: lost %s: %s\n", PROGRAM, PREPARE, strerror(errno));
            return 1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    fprintf(stderr, "%s: %s ended by signal %d\n", PROGRAM, PREPARE, WTERMSIG(status));
    return 1;
}

int main(int argc, char** argv) {
    if (chdir(DATA_DIR) != 0) {
        fprintf(stderr, "%s: cannot enter %s: %s\n", PROGRAM, DATA_DIR, strerror(errno));
        return 1;
    }
    if (!data_dir_writable()) return 1;
    fflush(stderr);
    int prepared = run_prepare();
    if (prepared != 0) return prepared;
    // The hub's own name, then this program's arguments, then the end.
    char** hub_argv = static_cast<char**>(calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    if (hub_argv == nullptr) {
        fprintf(stderr, "%s: out of memory\n", PROGRAM);
        return 1;
    }
    hub_argv[0] = const_cast<char*>(HUB);
    for (int i = 1; i < argc; ++i) hub_argv[i] = argv[i];
    execv(HUB, hub_argv);
    fprintf(stderr, "%s: cannot run %s: %s\n", PROGRAM, HUB, strerror(errno));
    return 1;
}
