# Commands for users and CI. `make demo` runs the recorder on its embedded
# default; `make test` installs what is missing, builds and runs every suite.
BUILD       ?= build
BUILD_ASAN  ?= build-asan
BUILD_TSAN  ?= build-tsan
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build test test-linux test-asan test-tsan demo format format-check deps bench test-large clean

all: build

deps:
	@tools/install-deps.sh

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: deps format-check test-linux test-asan test-tsan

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

test-large: build
	cd $(BUILD) && ctest --output-on-failure -L large

demo: build
	$(BUILD)/bin/zfw_demo $(BUILD)/bin/ZFileWriterFilter.ax

bench: build
	@for b in $(BUILD)/bin/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

FORMAT_FILES = $(shell git ls-files '*.h' '*.cpp' '*.hpp' '*.cc' 2>/dev/null)

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format: clean"

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN)

# The Windows x64 build and its suite under Wine: `make windows`, `make test-windows`.
include windows.mk
