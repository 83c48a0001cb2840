# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DLUMIO_WERROR=ON
endif

.PHONY: run test build deps test-deps web configure unit integration e2e servers-start servers-stop clean fuzz dist dist-check

run: build
	./$(BUILD_DIR)/lumio

deps:
	bash scripts/deps.sh

test-deps:
	bash scripts/deps.sh --test

web:
	bash scripts/build-web.sh

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

# Only the executable: a first start on a new machine does not compile the test suites.
build: deps web configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target lumio

# Builds everything, starts the test servers on loopback, runs every suite and
# stops the servers again whatever the outcome.
test: test-deps web configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	bash scripts/run-tests.sh $(BUILD_DIR)

# Builds the libFuzzer targets (clang) in build-fuzz and runs each for
# FUZZ_SECONDS, one after the other.
FUZZ_SECONDS ?= 600
fuzz: test-deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

# The release archive dist/lumio-<version>-linux-x86_64.tar.gz (and its
# debug file beside it), built in build-dist; see docs/building.md.
dist: deps
	bash scripts/dist.sh

# Runs the newest archive in a minimal root against the test servers (root;
# the servers' env sourced).
dist-check:
	bash scripts/dist-check.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz build-dist website/dist
