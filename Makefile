# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# The compiler cache lives outside the clone so fresh clones reuse it.
export CCACHE_DIR ?= $(HOME)/.cache/tarnel-ccache
# Paths relative to the clone, so another clone of the same sources hits too.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
# A miss compiles once: ccache reads the compiler's own list of included
# files (ninja asks for one anyway) instead of running the preprocessor first
# to hash the file, which costs up to a sixth of a heavy file's compile. A
# hit needs the source's text to be the same, which the unity units are in
# every clone (cmake/build_speed.cmake).
export CCACHE_DEPEND ?= true
# A pinned Node.js that the set-up script fetches when the machine's own is
# too old for the page's tools (Debian 12 ships 18); first on PATH when there.
export TARNEL_NODE_DIR ?= $(HOME)/.cache/tarnel-node
export PATH := $(TARNEL_NODE_DIR)/bin:$(PATH)

.PHONY: all setup configure build run test bench clean

all: build

# Wall and processor time of each step of this run, printed by `make test`.
TIMES := $(BUILD_DIR)/make-times.txt
TIMED := bash scripts/timed.sh $(TIMES)
$(shell rm -f $(TIMES))

setup:
	@$(TIMED) set-up bash scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  $(TIMED) configure cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: configure
	@$(TIMED) build cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the program and what it is built from: the test programs, the
# sanitizer builds and the fuzzer wait for `make test`, in the same folder.
run: configure
	@$(TIMED) build cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnel
	./$(BUILD_DIR)/tarnel

# The suite runs twice: as the caller, then the test programs once more as an
# ordinary user under umask 077 (scripts/test_as_user.py), which also checks
# that neither run left /tmp's mode or the umask changed, nor anything in
# /tmp or in the run's own temporary folder, nor a process running.
# Node (run by the page suite and by the set-up a build test does) keeps a
# compile cache in the temporary folder unless told not to, and the run's
# temporary folder must be left as it was found.
test: build
	@run=$$(python3 scripts/test_as_user.py --snapshot $(BUILD_DIR)/machine-state.json) || exit 1; \
	  TMPDIR=$$run TARNEL_TEST_RUN=$$run NODE_DISABLE_COMPILE_CACHE=1 $(TIMED) tests ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS); rc=$$?; \
	  $(TIMED) tests-as-user python3 scripts/test_as_user.py $(BUILD_DIR) $(JOBS) $(BUILD_DIR)/machine-state.json \
	    || rc=1; \
	  echo "== time of this run"; cat $(TIMES); \
	  awk '{ for (i = 1; i < NF; i++) { if ($$i == "wall") w += $$(i+1); if ($$i == "processor") p += $$(i+1) } } \
	       END { printf "all: wall %.1f s (%.1f min), processor %.1f s (%.1f min)\n", w, w / 60, p, p / 60 }' $(TIMES); \
	  exit $$rc

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnel_benchmarks
	bash scripts/bench.sh

clean:
	rm -rf $(BUILD_DIR)
