# make demo: set up, build and run the demo script in the stand-in host.
# make test: set up, build and run the whole suite, plain and under sanitizers.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0

.PHONY: all setup build demo test test-plain test-asan

all: build

setup:
	@sh tools/setup.sh

build: setup
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

demo: build
	build/bin/kvhost examples/demo.js

test: test-plain test-asan

test-plain: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: setup
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DKV_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# make bench: set up, build and run the benchmarks against the peer libraries; writes
# bench/results/table.md, the plots and the picture of the tree.
.PHONY: bench
bench: setup
	cmake -S . -B build-bench -DKV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target kvbench kvtreesvg kvprofile
	sh bench/run_bench.sh build-bench
