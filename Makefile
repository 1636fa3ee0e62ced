# The README's commands. Each target installs what is missing, then builds in its own folder.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
BUILD_TEST := build/test
BUILD_BENCH := build/bench
BUILD_FUZZ := build/fuzz
BUILD_RUN := build/run

# The compiler cache keys on paths relative to the checkout, so a fresh clone reuses what an
# earlier build of the same sources compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps run test bench fuzz format clean

all: test

deps:
	scripts/setup-deps

run: deps
	cmake -S . -B $(BUILD_RUN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUVELA_TESTS=OFF
	cmake --build $(BUILD_RUN) -j $(JOBS) --target duvela
	$(BUILD_RUN)/app/duvela

test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DDUVELA_SANITIZE=ON -DDUVELA_WERROR=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUVELA_TESTS=OFF -DDUVELA_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	scripts/run-benchmarks $(BUILD_BENCH)

# Fuzzing keeps optimisation light and debug information to line tables: the short runs gain
# nothing from more. Each fuzz target compiles only the sources it reads with (fuzz/*.cmake).
fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DDUVELA_FUZZ=ON -DDUVELA_TESTS=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_all
	scripts/run-fuzzers $(BUILD_FUZZ) $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
