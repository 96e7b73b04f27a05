# The two commands of the quick start: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD_RELEASE := build/release
BUILD_TEST := build/test
BUILD_BENCH := build/bench
# Where `make install` puts the hub; DESTDIR=... stages the files elsewhere.
PREFIX ?= /usr/local
BUILD_FUZZ ?= build/fuzz
FUZZ_SMOKE_SECONDS ?= 60
# Fuzzer processes side by side, each for the whole run, sharing one corpus:
# a run's throughput is the sum of theirs. One per core, up to 16 (each holds
# about 400 MB).
FUZZ_WORKERS ?= $(shell n=$$(nproc); echo $$(( n < 16 ? n : 16 )))
FUZZ_SMOKE_WORKERS ?= $(FUZZ_WORKERS)
FUZZ_SECONDS ?= 600
BUILD_MEMCHECK ?= build/memcheck
BUILD_WINDOWS ?= build/windows
BUILD_FUZZ_COVERAGE ?= build/fuzz-coverage
FUZZ_COVERAGE_CORPUS ?= fuzz/corpus
FUZZ_FLAGS = -rss_limit_mb=2048 -timeout=20 -max_len=4096 -print_final_stats=1 -artifact_prefix=artifacts/
# The protocol's opcodes, packet lengths and awkward bytes, in the script language.
FUZZ_FLAGS += -dict=$(CURDIR)/fuzz/hub.dict

.PHONY: all build run test check install deps-run deps-test clean fuzz-build fuzz-smoke fuzz memcheck bench
.PHONY: deb deb-trixie system-test
.PHONY: windows test-windows
.PHONY: fuzz-coverage

all: build

deps-run:
	@scripts/install-deps.sh run

deps-test:
	@scripts/install-deps.sh test

build: deps-run
	cmake -S . -B $(BUILD_RELEASE) -DCMAKE_BUILD_TYPE=Release -DSOLVANTRIX_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

# Prepares run/ (catalogue and www/) and runs the hub there in the
# foreground, with the exporter serving the dashboard beside it
# (scripts/run-hub.sh). As root both run as the system user solvantrix-run,
# which owns run/.
run: build
	@scripts/run-hub.sh $(BUILD_RELEASE)

# The programs, the share files and the systemd unit, below PREFIX (which is
# built into the first-run step and the unit).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_RELEASE)

# Every tier of tests (ctest labels unit, e2e, browser, proxy, system), all
# at once: each hub of a test has a port or a network namespace of its own.
test: deps-test
	cmake -S . -B $(BUILD_TEST) -DCMAKE_BUILD_TYPE=Debug -DSOLVANTRIX_SANITIZE=ON -DSOLVANTRIX_WERROR=ON >/dev/null
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

# The inner loop: the unit and e2e tiers of the same build, as any user (it
# installs nothing; `sudo make deps-test` once brings the packages).
check:
	cmake -S . -B $(BUILD_TEST) -DCMAKE_BUILD_TYPE=Debug -DSOLVANTRIX_SANITIZE=ON -DSOLVANTRIX_WERROR=ON >/dev/null
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) -L '^(unit|e2e)$$'

# The in-process hub fuzzer: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of its own.
fuzz-build: deps-test
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSOLVANTRIX_FUZZ=ON -DSOLVANTRIX_SANITIZE=ON -DSOLVANTRIX_WERROR=ON -DSOLVANTRIX_TESTS=OFF >/dev/null
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target hub_fuzzer hub_fuzz_corpus control_fuzzer

# The final figures of every worker of a run in $(1) of $(2) seconds, and
# what they did together.
define fuzz_summary
	@grep -E '(INITED|DONE)[[:space:]]+cov|^stat::' $(1)/fuzz-*.log
	@awk -v seconds=$(2) '/^stat::number_of_executed_units/ { n += $$2; w++ } \
	  /^stat::inputs_skipped_for_connects/ { skipped += $$2 } \
	  END { printf "inputs run by all %d workers: %d in %d s, %.0f per second\n", w, n, seconds, n / seconds; \
	        printf "inputs skipped because a loopback connect did not complete: %d\n", skipped }' \
	  $(1)/fuzz-*.log
endef

# A bounded run on a fresh copy of the seed corpus, in FUZZ_SMOKE_WORKERS
# processes (logs in fuzz-N.log); any fault fails it and leaves the input in
# $(BUILD_FUZZ)/smoke/artifacts/.
fuzz-smoke: fuzz-build
	rm -rf $(BUILD_FUZZ)/smoke
	mkdir -p $(BUILD_FUZZ)/smoke/corpus $(BUILD_FUZZ)/smoke/artifacts
	cp fuzz/corpus/* $(BUILD_FUZZ)/smoke/corpus/
	cd $(BUILD_FUZZ)/smoke && ../fuzz/hub_fuzzer -max_total_time=$(FUZZ_SMOKE_SECONDS) $(FUZZ_FLAGS) \
	  -jobs=$(FUZZ_SMOKE_WORKERS) -workers=$(FUZZ_SMOKE_WORKERS) \
	  corpus >fuzz.log 2>&1 || { tail -n 60 fuzz*.log; exit 1; }
	$(call fuzz_summary,$(BUILD_FUZZ)/smoke,$(FUZZ_SMOKE_SECONDS))
	@$(MAKE) --no-print-directory fuzz-control-run

# The operators' command parser: FUZZ_CONTROL_RUNS inputs in one process,
# from an empty corpus; a fault fails it and leaves the input in
# $(BUILD_FUZZ)/control/artifacts/.
FUZZ_CONTROL_RUNS ?= 1000000
.PHONY: fuzz-control fuzz-control-run
fuzz-control: fuzz-build
	@$(MAKE) --no-print-directory fuzz-control-run
fuzz-control-run:
	rm -rf $(BUILD_FUZZ)/control
	mkdir -p $(BUILD_FUZZ)/control/corpus $(BUILD_FUZZ)/control/artifacts
	cd $(BUILD_FUZZ)/control && ../fuzz/control_fuzzer -runs=$(FUZZ_CONTROL_RUNS) -max_len=2048 \
	  -print_final_stats=1 -artifact_prefix=artifacts/ -dict=$(CURDIR)/fuzz/control.dict \
	  corpus >fuzz.log 2>&1 || { tail -n 40 fuzz.log; exit 1; }
	@grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' \
	  $(BUILD_FUZZ)/control/fuzz.log

# A longer run, e.g. make fuzz FUZZ_SECONDS=3600. New inputs collect in
# $(BUILD_FUZZ)/long/corpus and carry over to the next run.
fuzz: fuzz-build
	mkdir -p $(BUILD_FUZZ)/long/corpus $(BUILD_FUZZ)/long/artifacts
	rm -f $(BUILD_FUZZ)/long/fuzz-*.log
	cd $(BUILD_FUZZ)/long && ../fuzz/hub_fuzzer -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) \
	  -jobs=$(FUZZ_WORKERS) -workers=$(FUZZ_WORKERS) \
	  corpus $(CURDIR)/fuzz/corpus >fuzz.log 2>&1 || { tail -n 60 fuzz*.log; exit 1; }
	$(call fuzz_summary,$(BUILD_FUZZ)/long,$(FUZZ_SECONDS))

# llvm's tools of the clang that this Debian release ships (the version
# scripts/install-deps.sh installs).
LLVM_VERSION = $(shell scripts/install-deps.sh llvm-version)

# Source coverage of src/ by the fuzzer's corpus: a build of its own with
# clang's coverage instrumentation (no sanitizers), every input of
# $(FUZZ_COVERAGE_CORPUS) run once, line coverage per file printed.
fuzz-coverage: deps-test
	@scripts/install-deps.sh coverage
	cmake -S . -B $(BUILD_FUZZ_COVERAGE) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
	  -DSOLVANTRIX_FUZZ=ON -DSOLVANTRIX_WERROR=ON -DSOLVANTRIX_TESTS=OFF >/dev/null
	cmake --build $(BUILD_FUZZ_COVERAGE) -j $(JOBS) --target hub_fuzzer
	rm -rf $(BUILD_FUZZ_COVERAGE)/run && mkdir -p $(BUILD_FUZZ_COVERAGE)/run
	cd $(BUILD_FUZZ_COVERAGE)/run && LLVM_PROFILE_FILE=$(CURDIR)/$(BUILD_FUZZ_COVERAGE)/run/fuzz.profraw \
	  ../fuzz/hub_fuzzer -runs=0 $(abspath $(FUZZ_COVERAGE_CORPUS)) >replay.log 2>&1 || { tail -n 30 replay.log; exit 1; }
	llvm-profdata-$(LLVM_VERSION) merge -sparse -o $(BUILD_FUZZ_COVERAGE)/run/fuzz.profdata $(BUILD_FUZZ_COVERAGE)/run/fuzz.profraw
	llvm-cov-$(LLVM_VERSION) report $(BUILD_FUZZ_COVERAGE)/fuzz/hub_fuzzer -instr-profile=$(BUILD_FUZZ_COVERAGE)/run/fuzz.profdata \
	  --show-region-summary=false --show-branch-summary=false --show-instantiation-summary=false \
	  $(CURDIR)/src | sed 's|$(CURDIR)/||' | tee $(BUILD_FUZZ_COVERAGE)/run/lines.txt

# The capacity benchmark: a Release build of its own, the hub and a bare
# polling loop against 128, 512 and 1024 loopback clients; prints the table
# and writes bench/results.md, bench/results.dat and bench/capacity.png; then
# a direct hub against one behind HAProxy at 1024 clients, bench/results-proxy.md.
bench:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DSOLVANTRIX_TESTS=OFF >/dev/null
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target solvantrix-bench
	$(BUILD_BENCH)/bench/solvantrix-bench --out bench
	cd bench && gnuplot plot.gp
	$(BUILD_BENCH)/bench/solvantrix-bench --versus-proxy --out bench

# The real hub under valgrind's memcheck, in a plain (unsanitized) build of
# its own, since AddressSanitizer and valgrind do not mix.
memcheck: deps-test
	cmake -S . -B $(BUILD_MEMCHECK) -DCMAKE_BUILD_TYPE=Debug -DSOLVANTRIX_WERROR=ON >/dev/null
	cmake --build $(BUILD_MEMCHECK) -j $(JOBS) --target memcheck_tests
	$(BUILD_MEMCHECK)/tests/memcheck/memcheck_tests

# The Debian packages, built from a copy of the tree into $(BUILD_DEB), then
# checked by lintian: any error or warning fails the build.
BUILD_DEB ?= build/deb
deb:
	@scripts/install-deps.sh deb
	JOBS=$(JOBS) scripts/build-deb.sh $(BUILD_DEB)
	lintian --fail-on error,warning --display-info $(BUILD_DEB)/*.changes

# The same packages for Debian 13 (trixie), built and checked by lintian in a
# trixie root that mmdebstrap makes once from Debian's packages (kept in
# $(BUILD_ROOTS)); needs root.
BUILD_DEB_TRIXIE ?= build/deb-trixie
BUILD_ROOTS ?= build/roots
deb-trixie:
	@scripts/install-deps.sh system-test
	JOBS=$(JOBS) scripts/build-deb-in-root.sh trixie $(BUILD_ROOTS) $(BUILD_DEB_TRIXIE)

# The packages on a Debian system booted with systemd under qemu: install,
# login, two more hubs of the template units, stop, upgrade, remove, purge,
# nginx on Debian 12; the trixie packages on Debian 13 with a shorter set
# (tests/system/).
# Each release on its own target, so that the two boots may run side by
# side (make -j2 system-test, or .ci/run).
BUILD_SYSTEM ?= build/system
.PHONY: system-test-bookworm system-test-trixie
system-test: system-test-bookworm system-test-trixie
system-test-bookworm: deb
	@scripts/install-deps.sh system-test
	JOBS=$(JOBS) tests/system/run.sh $(BUILD_DEB) $(BUILD_SYSTEM)
system-test-trixie: deb-trixie
	@scripts/install-deps.sh system-test
	JOBS=$(JOBS) tests/system/run.sh $(BUILD_DEB_TRIXIE) $(BUILD_SYSTEM)/trixie trixie

# The Windows programs, cross-built with MinGW-w64, and the zip a Windows user
# unpacks: $(BUILD_WINDOWS)/solvantrix-hub-VERSION-win64.zip.
windows:
	@scripts/install-deps.sh windows
	cmake -S . -B $(BUILD_WINDOWS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DSOLVANTRIX_WERROR=ON -DSOLVANTRIX_TESTS=OFF >/dev/null
	cmake --build $(BUILD_WINDOWS) -j $(JOBS)

# The zip checked, then under Wine: the in-process tests built for Windows,
# and the real-binary tests against the programs unpacked from the zip.
test-windows:
	JOBS=$(JOBS) BUILD_WINDOWS=$(BUILD_WINDOWS) scripts/test-windows.sh

clean:
	rm -rf build

# The control socket's cost: the idle CPU of a hub without --control against
# one with it (and an operator connected), 1024 clients each, in one run;
# writes bench/results-control.md.
.PHONY: bench-control
bench-control:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DSOLVANTRIX_TESTS=OFF >/dev/null
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target solvantrix-bench solvantrix-hub solvantrix-hub-prepare
	$(BUILD_BENCH)/bench/solvantrix-bench --versus-control-socket --populations 1024 --messages 0 --out bench

# The same for the Windows hub under Wine, its control pipe against none;
# writes bench/results-control-windows.md (NOISE=1: two twins, neither with
# --control, into bench/results-control-windows-noise.md).
.PHONY: bench-control-windows
bench-control-windows:
	JOBS=$(JOBS) BUILD_WINDOWS=$(BUILD_WINDOWS) BUILD_BENCH=$(BUILD_BENCH) NOISE=$(NOISE) scripts/bench-control-windows.sh

# The exporter's scrape time: a status page of 1024 users written by the
# hub's status writer, 1000 scrapes over loopback HTTP; p50 and p99.
.PHONY: bench-exporter
bench-exporter: deps-run
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DSOLVANTRIX_TESTS=OFF >/dev/null
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target solvantrix-bench-exporter
	$(BUILD_BENCH)/bench/solvantrix-bench-exporter

# The fleet: three hubs behind Debian's HAProxy, in network namespaces of the
# test's own (needs root), 2,500 players through the proxy (tests/fleet/).
BUILD_FLEET ?= build/fleet
.PHONY: test-fleet
test-fleet:
	@scripts/install-deps.sh fleet
	cmake -S . -B $(BUILD_FLEET) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD_FLEET) -j $(JOBS) --target solvantrix-hub solvantrix-hub-prepare \
	  solvantrix-hub-fleet solvantrix-hub-exporter fleet_players $(FLEET_E2E_TESTS) solvantrix-client
	tests/fleet/run.sh $(BUILD_FLEET)
	# The hub's own exact-bytes tests of logins, joins, scans, chat, leaves and
	# shutdowns, with the hub behind HAProxy as the fleet tool configures it.
	# Left out: the cases with a connection that never logs in (the proxy
	# accepts it at once, the hub only at a login or the proxy's time-out),
	# that read the hub's own port (the raw start line, the default listener),
	# and the capacity case, not built here.
	cd $(BUILD_FLEET) && SOLVANTRIX_TEST_TARGET=fleet ctest --output-on-failure -j $(JOBS) \
	  -R '^(Endings/GoneMember|Login|Session|Signals/StopSignal|Spine)\.' \
	  -E '^(Login\.RealCatalogueRegistersAnUnknownCodeOnceAndCloseStopsPlaying|Session\.StartLineAndEmptyPageAreWrittenInThePlatformsLineEnds|Signals/StopSignal\.ConnectedUsersAreToldAndDroppedInOrder/.*|Spine\.SecondConnectionFromAnAddressInUseIsClosedSilently|Spine\.SigtermShutsDownInOrder|Spine\.HoldsMaxUsersAndClosesTheNextSilently)$$'
FLEET_E2E_TESTS = e2e_groups_tests e2e_login_tests e2e_session_tests e2e_spine_tests

# The fleet's cost, in trials of three runs in turn: 1 hub x 1,000 players
# direct, N hubs x 1,000 direct and the same N hubs x 1,000 through HAProxy
# (login storm, chat relay p50 and p99, the client's and HAProxy's CPU, how
# busy their cores were; each a median over the trials), each hub, HAProxy
# and the client processes on cores of their own among those taskset
# allows, in the same namespaces (needs root). Not in CI. N is
# BENCH_FLEET_HUBS: `make bench-fleet BENCH_FLEET_HUBS=12` is 12,000 players
# through one HAProxy (BENCH_FLEET_PLAYERS a hub, BENCH_FLEET_HUBS_PER_CORE
# hubs to a core, BENCH_FLEET_TRIALS; docs/proxy.md).
BENCH_FLEET_HUBS ?= 3
.PHONY: bench-fleet
bench-fleet:
	@scripts/install-deps.sh fleet
	cmake -S . -B $(BUILD_FLEET) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD_FLEET) -j $(JOBS) --target solvantrix-hub solvantrix-hub-prepare \
	  solvantrix-hub-fleet solvantrix-hub-exporter fleet_players
	BENCH_FLEET_HUBS=$(BENCH_FLEET_HUBS) tests/fleet/run.sh --bench $(BUILD_FLEET)

# The container images, built here with buildah and no base image:
# localhost/solvantrix-hub and localhost/solvantrix-hub-exporter, tagged with
# the version and latest (compose.yaml's default).
BUILD_IMAGES ?= build/images
.PHONY: images test-container
images:
	@scripts/install-deps.sh container
	JOBS=$(JOBS) scripts/build-images.sh $(BUILD_IMAGES) latest
	v=$$(sed -n 's/^project(solvantrix_hub VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt); \
	  podman tag localhost/solvantrix-hub:latest localhost/solvantrix-hub:$$v && \
	  podman tag localhost/solvantrix-hub-exporter:latest localhost/solvantrix-hub-exporter:$$v

# Both images run with podman in a network namespace of the test's own: a
# client through the published port, the exporter, stop, restart, compose,
# a foreign database.db and a read-only volume (tests/container/run.sh).
BUILD_CONTAINER ?= build/container
test-container:
	@scripts/install-deps.sh container
	JOBS=$(JOBS) tests/container/run.sh $(BUILD_CONTAINER)

# Every artefact of this version into dist/VERSION/ (scripts/release.sh),
# from a committed tree only, unless ALLOW_DIRTY=1. SHA256SUMS is signed
# with the secret key at RELEASE_KEY (outside the tree); without one the
# release refuses, unless RELEASE_UNSIGNED=1.
RELEASE_KEY ?=
RELEASE_UNSIGNED ?= 0
.PHONY: release test-reproducible test-reproducible-full
release:
	@scripts/install-deps.sh release
	JOBS=$(JOBS) RELEASE_KEY="$(RELEASE_KEY)" RELEASE_UNSIGNED=$(RELEASE_UNSIGNED) scripts/release.sh dist

# Two releases of HEAD in two clones, other umask and time zone, compared
# byte for byte (diffoscope on a difference): the source tarball and both
# images here; -full adds the packages and the zip (several minutes more);
# -plant shows that a build-time clock planted in the hub is caught.
BUILD_REPRODUCIBLE ?= build/reproducible
test-reproducible:
	@scripts/install-deps.sh release
	JOBS=$(JOBS) tests/release/reproducible.sh $(BUILD_REPRODUCIBLE)
test-reproducible-full:
	@scripts/install-deps.sh release
	JOBS=$(JOBS) RELEASE_ARTEFACTS="source images deb windows" tests/release/reproducible.sh $(BUILD_REPRODUCIBLE)-full
.PHONY: test-reproducible-plant
test-reproducible-plant:
	@scripts/install-deps.sh release
	JOBS=$(JOBS) tests/release/reproducible.sh --plant clock $(BUILD_REPRODUCIBLE)-plant
