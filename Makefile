# make demo: set up, build and run the demo script in the stand-in host.
# make test: set up, build and run the whole suite, plain and under sanitizers, the
# concurrency test under ThreadSanitizer and a short pass of each fuzz target.
# make fuzz: run each fuzz target for FUZZ_SECONDS (default 180).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0

# The fuzz targets need clang; their build has sanitizers and coverage in every library.
FUZZ_SECONDS ?= 180
# The pass of make test: a fixed number of inputs from a fixed seed and the committed
# corpus, at most a minute per target.
FUZZ_TEST_RUNS ?= 12000
FUZZ_TEST_SECONDS ?= 60
FUZZ_TARGETS = fuzz_index fuzz_script
FUZZ_CMAKE = CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DKV_SANITIZE=ON \
	-DKV_BUILD_FUZZ=ON
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: all setup build demo test test-plain test-asan test-tsan test-fuzz fuzz fuzz-build

all: build

setup:
	@sh tools/setup.sh

build: setup
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

demo: build
	build/bin/kvhost examples/demo.js

test: test-plain test-asan test-tsan test-fuzz

test-plain: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: setup
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DKV_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# Only what the concurrency test needs is built under ThreadSanitizer.
test-tsan: setup
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DKV_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target tst_concurrency
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -R '^concurrency$$'

fuzz-build: setup
	$(FUZZ_CMAKE)
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS) korvanespatialindexpro

test-fuzz: fuzz-build
	FUZZ_RUNS=$(FUZZ_TEST_RUNS) FUZZ_SEED=1 FUZZ_FRESH=1 sh fuzz/run_fuzz.sh build-fuzz $(FUZZ_TEST_SECONDS) \
		$(FUZZ_TARGETS)

fuzz: fuzz-build
	sh fuzz/run_fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# make bench: set up, build and run the benchmarks against the peer libraries; writes
# bench/results/table.md, script_calls.md, the plots and the picture of the tree.
.PHONY: bench
bench: setup
	cmake -S . -B build-bench -DKV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target kvbench kvtreesvg kvprofile kvscriptbench
	sh bench/run_bench.sh build-bench
