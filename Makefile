# Front door: `make demo` and `make test` work on a fresh Debian 12 machine
# as root. Both install whatever is missing, build and run.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-sanitize

# Debian packages the build and the tests need.
PACKAGES := build-essential cmake pkg-config libssl-dev libc-ares-dev libgtest-dev isal shellcheck \
            net-tools openssl nginx-light util-linux strace linux-headers-amd64 kmod nftables libarchive-dev bubblewrap time
# Installation and packaging: man for the man page check, dpkg-dev for the
# packages' library dependencies (dpkg-shlibdeps).
PACKAGES += man-db dpkg-dev
# The fuzz targets: clang and its libFuzzer runtime.
PACKAGES += clang libclang-rt-14-dev

.PHONY: all deps build build-test demo test clean bench

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing </dev/null; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRA_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DKELDRA_SANITIZE=ON -DKELDRA_WERROR=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD_DIR)

test: build-test fuzz-smoke
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The long runs, outside `make test`: the soak at its full count, and the
# end-to-end suite once with every run of the tool under Valgrind's memcheck
# (a build without sanitizers in build-valgrind; it takes a while).
SOAK_RUNS ?= 200
.PHONY: soak test-valgrind

# The soak runs its test binary directly, past the suite's per-test time
# limit, once the sample module it serves is built.
soak: build-test
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -R '^SampleModule\.Build$$'
	cd $(TEST_BUILD_DIR) && KELDRA_SOAK_RUNS=$(SOAK_RUNS) ./tests/e2e/module_e2e_tests --gtest_filter='ModuleSoak.*'


test-valgrind: deps
	@command -v valgrind >/dev/null || { export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends valgrind </dev/null; }
	JOBS=$(JOBS) ./scripts/test-valgrind.sh build-valgrind

# The benchmark: builds in its own directory, then measures the tool against
# the command line ways and the build service (bench/RESULTS.md).
bench: BUILD_DIR = build-bench
bench: build
	cmake -S . -B build-bench -DKELDRA_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target upload_probe rusage_run service_load
	./bench/run.sh build-bench

# Installation, not set-up: the release build installed into PREFIX
# (default /usr/local; PREFIX=/usr for the system's own directories), below
# DESTDIR when one is given.
PREFIX ?= /usr/local
DEB_BUILD_DIR ?= build-deb
.PHONY: install deb clean-deb

install: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR)

# The Debian packages keldra-setup and keldra-buildd, from a release build
# for /usr in its own directory, into $(DEB_BUILD_DIR)/packages; then each is
# installed, run and removed in private namespaces (tests/ship/deb_test.sh).
deb: deps
	cmake -S . -B $(DEB_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(DEB_BUILD_DIR) -j $(JOBS) --target keldra-setup keldra-buildd
	rm -rf $(DEB_BUILD_DIR)/packages
	cd $(DEB_BUILD_DIR) && cpack -G DEB -B $(CURDIR)/$(DEB_BUILD_DIR)/packages
	bash tests/ship/deb_test.sh --debs $(DEB_BUILD_DIR)/packages $(DEB_BUILD_DIR)
	@ls -l $(DEB_BUILD_DIR)/packages/*.deb

clean-deb:
	rm -rf $(DEB_BUILD_DIR)

clean: clean-deb

# Fuzz targets (fuzz/) in their own clang build with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer. `make fuzz` runs each for FUZZ_SECONDS and
# prints its executions and coverage; `make test` runs each for a few seconds
# (fuzz-smoke) so that they keep building and running.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3
.PHONY: fuzz-build fuzz fuzz-smoke clean-fuzz

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKELDRA_FUZZ=ON -DKELDRA_TESTS=OFF -DKELDRA_SANITIZE=ON -DKELDRA_WERROR=ON \
	  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz-targets

fuzz: fuzz-build
	./fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	./fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SMOKE_SECONDS)

clean-fuzz:
	rm -rf $(FUZZ_BUILD_DIR)

clean: clean-fuzz

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) build-valgrind
