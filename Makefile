# Front door: `make demo` and `make test` work on a fresh Debian 12 machine
# as root. Both install whatever is missing, build and run.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-sanitize

# Debian packages the build and the tests need.
PACKAGES := build-essential cmake pkg-config libssl-dev libc-ares-dev libgtest-dev isal shellcheck \
            net-tools openssl nginx-light util-linux strace linux-headers-amd64 kmod nftables libarchive-dev bubblewrap time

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

test: build-test
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The benchmark: builds in its own directory, then measures packing and upload.
bench: BUILD_DIR = build-bench
bench: build
	cmake -S . -B build-bench -DKELDRA_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target upload_probe
	./bench/run.sh build-bench

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR)
