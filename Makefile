# The two commands of the quick start: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD_RELEASE := build/release
BUILD_TEST := build/test

.PHONY: all build run test deps-run deps-test clean

all: build

deps-run:
	@scripts/install-deps.sh run

deps-test:
	@scripts/install-deps.sh test

build: deps-run
	cmake -S . -B $(BUILD_RELEASE) -DCMAKE_BUILD_TYPE=Release -DSOLVANTRIX_TESTS=OFF >/dev/null
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

# Prepares run/ (catalogue and www/) and runs the hub there in the foreground.
run: build
	$(BUILD_RELEASE)/solvantrix-hub-prepare --share share run
	cd run && exec ../$(BUILD_RELEASE)/solvantrix-hub

test: deps-test
	cmake -S . -B $(BUILD_TEST) -DCMAKE_BUILD_TYPE=Debug -DSOLVANTRIX_SANITIZE=ON -DSOLVANTRIX_WERROR=ON >/dev/null
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
