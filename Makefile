# Thin driver around CMake. Build folder: build/ (build-asan/ for the sanitizer build).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build test demo asan tsan bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# allocator_may_return_null: a refused allocation must reach the library's own
# "Out of memory" report instead of stopping the sanitizer.
asan:
	ASAN_OPTIONS=allocator_may_return_null=1:$${ASAN_OPTIONS:-} \
	UBSAN_OPTIONS=print_stacktrace=1:$${UBSAN_OPTIONS:-} \
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DVELT_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"

# The tests of work spread over threads, built with Clang's ThreadSanitizer.
tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVELT_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS) --target parallel_test
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:$${TSAN_OPTIONS:-} build-tsan/tests/parallel_test

bench:
	$(MAKE) build CMAKE_FLAGS="-DVELT_BENCH=ON"

# The build's own messages are kept out of the tour, and shown only if the build fails.
demo:
	@$(MAKE) --no-print-directory build >$(BUILD).demo.log 2>&1 || { cat $(BUILD).demo.log; exit 1; }
	@rm -f $(BUILD).demo.log
	@bash tool/demo.sh $(BUILD)/vorav

clean:
	rm -rf build build-asan build-tsan build-clang
