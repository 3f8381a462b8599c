# make demo: set up, build and run the demo script in the stand-in host.
# make test: set up, build and run the whole suite, plain and under sanitizers, the
# concurrency test under ThreadSanitizer and a short pass of each fuzz target.
# make fuzz: run each fuzz target for FUZZ_SECONDS (default 180).
# make package: a Debian package of a Release build in build-package/.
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
# The suppressions are only for Qt's own threads, whose synchronisation ThreadSanitizer
# cannot see in the uninstrumented QtCore (see the file).
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/tsan.supp

# No "Entering directory" lines from the makes that cmake --build runs.
MAKEFLAGS += --no-print-directory

.PHONY: all setup configure build demo test test-plain test-asan test-tsan test-fuzz fuzz \
	fuzz-build package test-contract

all: build

setup:
	@sh tools/setup.sh

configure: setup
	cmake -S . -B build $(CMAKE_FLAGS)

build: configure
	cmake --build build -j $(JOBS)

# The stand-in host, its libraries and the plug-in; no tests.
demo: configure
	cmake --build build -j $(JOBS) --target kvhost korvanespatialindexpro
	build/bin/kvhost examples/demo.js

# Ends on one line that sums up every configuration; a failure stops it before.
test: test-plain test-asan test-tsan test-fuzz test-contract
	@sh tools/test-summary.sh build build-asan build-tsan -- $(FUZZ_TARGETS)

test-plain: build
	cd build && ctest --output-on-failure -j $(JOBS) -O ctest.log

test-asan: setup
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DKV_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -O ctest.log

# Only what the concurrency test needs is built under ThreadSanitizer.
test-tsan: setup
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DKV_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target tst_concurrency
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -R '^concurrency$$' -O ctest.log

fuzz-build: setup
	$(FUZZ_CMAKE)
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS) korvanespatialindexpro tst_engine

# The tree digest in this build too: clang, sanitizers and coverage instrumentation.
test-fuzz: fuzz-build
	$(SANITIZER_ENV) build-fuzz/bin/tst_engine treeDigest
	FUZZ_RUNS=$(FUZZ_TEST_RUNS) FUZZ_SEED=1 FUZZ_FRESH=1 sh fuzz/run_fuzz.sh build-fuzz $(FUZZ_TEST_SECONDS) \
		$(FUZZ_TARGETS)

# The engine's suite, its tree digest included, built by each compiler with contraction
# forced on, where the machine has fused multiply-add: the engine's own options must keep it.
CONTRACT_FLAGS = -march=native -ffp-contract=fast
test-contract: setup
	@if ! echo | c++ $(CONTRACT_FLAGS) -dM -E -x c++ - | grep -qE '__FMA__|__ARM_FEATURE_FMA'; then \
		echo "test-contract: skipped, this machine has no fused multiply-add"; exit 0; fi; \
	for cxx in g++ clang++; do \
		command -v $$cxx >/dev/null || { echo "test-contract: no $$cxx"; continue; }; \
		CXX=$$cxx cmake -S . -B build-contract-$$cxx $(CMAKE_FLAGS) -DKV_TEST_CONTRACTED_ENGINE=ON \
			-DCMAKE_CXX_FLAGS="$(CONTRACT_FLAGS)" >/dev/null \
		&& cmake --build build-contract-$$cxx -j $(JOBS) --target tst_engine tst_engine_noint128 \
			tst_engine_contracted \
		&& (cd build-contract-$$cxx && ctest --output-on-failure -R '^engine' -O ctest.log) || exit 1; \
	done

fuzz: fuzz-build
	sh fuzz/run_fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

package: setup
	cmake -S . -B build-package $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
		-DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack

# make bench: set up, build and run the benchmarks against the peer libraries; writes
# bench/results/table.md, script_calls.md, the plots and the picture of the tree.
.PHONY: bench
bench: setup
	cmake -S . -B build-bench -DKV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target kvbench kvtreesvg kvprofile kvscriptbench
	sh bench/run_bench.sh build-bench
