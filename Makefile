# Commands for users and CI. `make demo` records demo.avi in the current
# folder; `make test` installs what is missing, builds and runs every suite.
BUILD       ?= build
BUILD_ASAN  ?= build-asan
BUILD_TSAN  ?= build-tsan
BUILD_FUZZ  ?= build-fuzz
BUILD_TSA   ?= build-thread-safety
FUZZ_SECONDS ?= 120
FUZZ_WORKERS ?= 1
FUZZ_TARGETS ?=
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build test layout-check test-linux test-asan test-tsan test-thread-safety fuzz fuzz-build test-fuzz demo format format-check deps bench test-large clean

all: build

deps:
	@tools/install-deps.sh

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: deps format-check layout-check test-linux test-asan test-tsan test-thread-safety test-fuzz test-windows

test-linux: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE large

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DZFW_SANITIZE=ON -DZFW_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE 'large|interop-heavy'

# The threaded tests under ThreadSanitizer.
test-tsan:
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=Debug -DZFW_TSAN=ON -DZFW_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threads

# The module, its tools and its tests built with clang's thread-safety
# analysis, warnings fatal: every guarded field is reached under its lock and
# every function that needs a lock is called with it held.
test-thread-safety:
	cmake -S . -B $(BUILD_TSA) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DZFW_THREAD_SAFETY=ON -DZFW_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD_TSA) -j $(JOBS)
	@echo "thread safety: clean"

# The fuzz targets (clang, libFuzzer with ASan and UBSan). `make fuzz` runs
# each for FUZZ_SECONDS and prints executions, coverage, findings and time;
# FUZZ_WORKERS=N runs them side by side on N cores (niced, going on past a
# finding), FUZZ_TARGETS="cut upstream" picks some;
# `make test` runs each over its seeds and regressions and a few seconds more.
# Warnings are fatal here too.
fuzz-build:
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZFW_FUZZ=ON -DZFW_WERROR=ON -DZFW_BUILD_TESTS=OFF \
	  -DZFW_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	FUZZ_WORKERS=$(FUZZ_WORKERS) FUZZ_TARGETS="$(FUZZ_TARGETS)" fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	fuzz/run.sh $(BUILD_FUZZ) check

test-large: build
	cd $(BUILD) && ctest --output-on-failure -L large

# Records 15 s of a synthetic camera with sound in triggered mode: a 5 s
# pre-trigger ring buffer, a trigger at 9 s keeping 3 s before and 3 s after.
# Builds only the module and zfw (no tests, no GoogleTest) in $(BUILD_DEMO).
BUILD_DEMO ?= build-demo
demo:
	@tools/install-deps.sh demo
	@cmake -S . -B $(BUILD_DEMO) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZFW_BUILD_TESTS=OFF -DZFW_BUILD_BENCH=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@echo "building the module and zfw in $(BUILD_DEMO)/ ..."
	@cmake --build $(BUILD_DEMO) -j $(JOBS) --target ZFileWriterFilter erroravi zfw >$(BUILD_DEMO)/demo-build.log 2>&1 \
	  || { cat $(BUILD_DEMO)/demo-build.log; exit 1; }
	@echo "recording 15 s of a test picture with sound in real time: record mode 2, 5 s ring buffer,"
	@echo "one trigger at stream time 9 s keeping 3 s before and 3 s after it"
	@$(BUILD_DEMO)/bin/zfw record --synthetic 320x240@25+audio --seconds 15 --mode 2 --ring 5 \
	  --trigger 9:3:3 --out demo.avi -y
	@$(BUILD_DEMO)/bin/zfw info demo.avi --timeline demo-timeline.png -y >/dev/null
	@echo "wrote demo.avi and its timeline picture demo-timeline.png (zfw info demo.avi tells more)"

# One table of every benchmark, side by side on one disk; not part of make test.
bench: build
	@bench/table.sh $(BUILD)/bin

FORMAT_FILES = $(shell git ls-files '*.h' '*.cpp' '*.hpp' '*.cc' 2>/dev/null)

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format: clean"

# The source tree's layout: every source named in a CMake list.
layout-check:
	@python3 tools/check-layout.py

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_TSA) $(BUILD_FUZZ)

# The Windows x64 build and its suite under Wine: `make windows`, `make test-windows`.
include windows.mk
