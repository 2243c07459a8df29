# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# The compiler cache lives outside the clone so fresh clones reuse it.
export CCACHE_DIR ?= $(HOME)/.cache/tarnel-ccache
# Paths relative to the clone, so another clone of the same sources hits too.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
# A pinned Node.js that the set-up script fetches when the machine's own is
# too old for the page's tools (Debian 12 ships 18); first on PATH when there.
export TARNEL_NODE_DIR ?= $(HOME)/.cache/tarnel-node
export PATH := $(TARNEL_NODE_DIR)/bin:$(PATH)

.PHONY: all setup configure build run test bench clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/tarnel

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	bash scripts/bench.sh

clean:
	rm -rf $(BUILD_DIR)
