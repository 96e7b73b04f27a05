// The hub under test in its container image, as podman runs it: the image's
// own entry point (the first-run step, then the hub as PID 1) on a read-only
// root, with the test's working directory as its data volume, so that the
// catalogue and the page stay where the tests read them. The container
// shares the network of the tests, so players keep their own loopback
// addresses, which the exact lines name; podman run stays attached, so the
// hub's output is its output and a signal to it reaches the hub.
#include "hub_process.h"
#include "hub_target.h"

#include <filesystem>
#include <unistd.h>

// The image's user, who must own the volume.
static const uid_t IMAGE_USER = 27312;

static void give_to_image_user(const std::string& dir) {
    if (lchown(dir.c_str(), IMAGE_USER, IMAGE_USER) != 0) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (lchown(entry.path().c_str(), IMAGE_USER, IMAGE_USER) != 0) return;
}

static std::vector<std::string> container_hub_command(HubProcess& hub) {
    static int started = 0;
    hub.container = "solvantrix-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++started);
    give_to_image_user(hub.dir);
    return {"podman", "run", "--rm", "--name", hub.container, "--network", "host", "--read-only",
            "-v", hub.dir + ":/data", hub_target().image};
}

// Through podman, not to the attached podman run, whose passing on of
// signals starts some time after the container does: one sent right after
// the hub's first line may never reach it.
static void signal_container(const HubProcess& hub, int signal_number) {
    if (hub.pid <= 0 || hub.container.empty()) return;
    ChildOptions quiet;
    quiet.output_file = quiet.errors_file = "/dev/null";
    run_child({"podman", "kill", "--signal", std::to_string(signal_number), hub.container}, quiet, 30000);
}

// Once ended, a container and its name are gone: nothing is left whether
// the hub stopped in order or the test ended early.
static void remove_container(HubProcess& hub) {
    if (hub.container.empty()) return;
    ChildOptions quiet;
    quiet.output_file = quiet.errors_file = "/dev/null";
    run_child({"podman", "rm", "--force", "--ignore", "--time", "0", hub.container}, quiet, 30000);
    hub.container.clear();
}

HubTarget container_hub_target(const std::string& image) {
    HubTarget t = local_hub_target();
    t.name = "container";
    t.image = image;
    t.program = {};
    // podman makes the container before the hub's first line.
    t.start_timeout_ms = 30000;
    t.command = container_hub_command;
    t.signal = signal_container;
    t.release = remove_container;
    return t;
}
