// solvantrix-hub-exporter: serves the hub's status page as Prometheus
// metrics until SIGINT or SIGTERM.
#include "http_gate.h"
#include "metrics.h"
#include "options.h"

#include "platform/signals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <memory>
#include <prometheus/exposer.h>
#include <thread>

static std::atomic<bool> running{true};

static void on_stop_signal(int) { running = false; }

// The HTTP server's settings: few threads, since a scrape is short; a request
// that does not arrive whole within the timeout is dropped, and its header
// may not exceed the size, so a silent or endless client holds one thread
// for a bounded time while the others serve the next scrape.
static std::vector<std::string> server_options(const ExporterOptions& o) {
    return {"listening_ports", o.host + ":" + std::to_string(o.port),
            "num_threads", "8",
            "request_timeout_ms", "5000",
            "max_request_size", "8192",
            "enable_keep_alive", "no",
            "decode_url", "no"};
}

int main(int argc, char** argv) {
    ExporterOptions options;
    std::string error = parse_exporter_options(argc, argv, options);
    if (!error.empty()) {
        fprintf(stderr, "solvantrix-hub-exporter: %s\n%s", error.c_str(), exporter_usage().c_str());
        return 2;
    }
    if (options.help) {
        fputs(exporter_usage().c_str(), stdout);
        return 0;
    }
    // One heap for every server thread: the scrapes take turns, so the
    // memory that one scrape of a large page frees serves the next, instead
    // of each thread's own heap keeping its peak.
    mallopt(M_ARENA_MAX, 1);
    signals_install(SIGINT, on_stop_signal);
    signals_install(SIGTERM, on_stop_signal);
    auto collectable = std::make_shared<StatusPageCollectable>(
        options.status_path, options.hub_host, options.hub_port, SeriesLimits{options.max_games, options.max_groups},
        options.control_path);
    // The server keeps a pointer to them: they live as long as main.
    CivetCallbacks callbacks = metrics_only_callbacks(options.host, options.www_dir);
    std::unique_ptr<prometheus::Exposer> exposer;
    try {
        exposer = std::make_unique<prometheus::Exposer>(server_options(options), &callbacks);
    } catch (const std::exception& e) {
        fprintf(stderr, "solvantrix-hub-exporter: cannot listen on %s:%u: %s\n", options.host.c_str(),
                options.port, e.what());
        return 1;
    }
    exposer->RegisterCollectable(collectable);
    std::vector<int> ports = exposer->GetListeningPorts();
    printf("solvantrix-hub-exporter: serving http://%s:%d/metrics from %s\n", options.host.c_str(),
           ports.empty() ? static_cast<int>(options.port) : ports.front(), options.status_path.c_str());
    if (!options.www_dir.empty())
        printf("solvantrix-hub-exporter: serving the dashboard http://%s:%d/ from %s\n", options.host.c_str(),
               ports.empty() ? static_cast<int>(options.port) : ports.front(), options.www_dir.c_str());
    fflush(stdout);
    while (running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
