# make demo: set up, build and run the demo script in the stand-in host.
# make test: set up, build and run the whole suite, plain (with the install test and the
# ABI check) and under sanitizers, the threaded tests under ThreadSanitizer, a short pass
# of each fuzz target, the engine's suite built for i386 (under qemu-user), two package
# builds of the last commit compared, and last the format check.
# make test-cross: the engine's suite on i386, arm64, ppc64el and s390x.
# make fuzz: run each fuzz target for FUZZ_SECONDS (default 180).
# make package: the Debian packages, built with the distribution's flags, in build-package/.
# make abi-baseline: the ABI baseline of the library's soname on this architecture,
# abi/<multiarch>/<soname>.abi.
# make format: every C++ source rewritten as .clang-format wants it (make format-check,
# the last step of make test, only checks).
# make coverage: line and branch coverage of src/ from the plain suite, in build-coverage/.
# Every build is a preset of CMakePresets.json (plain, asan, tsan, fuzz, package, coverage,
# bench), so that an IDE makes the same ones; CMAKE_FLAGS adds to a preset's settings.
# Warnings are errors in make test's builds (KV_WERROR).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# The fuzz targets need clang; their build has sanitizers and coverage in every library.
FUZZ_SECONDS ?= 180
# The pass of make test: a fixed number of inputs from a fixed seed and the committed
# corpus, at most a minute per target.
FUZZ_TEST_RUNS ?= 12000
FUZZ_TEST_SECONDS ?= 60
FUZZ_TARGETS = fuzz_index fuzz_script
# The ThreadSanitizer suppressions (in the tsan test preset) are only for Qt's own threads,
# whose synchronisation ThreadSanitizer cannot see in the uninstrumented QtCore (see the file).

# No "Entering directory" lines from the makes that cmake --build runs.
MAKEFLAGS += --no-print-directory

.PHONY: all setup configure build demo test test-plain test-asan test-tsan test-fuzz fuzz \
	fuzz-build package abi-baseline test-contract format format-check coverage test-memory \
	test-reproducible test-cross test-cross-i386

all: build

setup:
	@sh tools/setup.sh

configure: setup
	cmake --preset plain $(CMAKE_FLAGS)

build: configure
	cmake --build build -j $(JOBS)

# The stand-in host, its libraries and the plug-in; no tests.
demo: configure
	cmake --build build -j $(JOBS) --target kvhost korvanespatialindexpro
	build/bin/kvhost examples/demo.js

# Ends on one line that sums up every configuration; a failure stops it before. The format
# check comes last, so that a file out of format still lets every test run.
test: test-plain test-asan test-tsan test-fuzz test-contract test-cross-i386 test-reproducible \
	format-check
	@sh tools/test-summary.sh build build-asan build-tsan build-cross/i386/build -- $(FUZZ_TARGETS)

test-plain: build
	ctest --preset plain -j $(JOBS) -O build/ctest.log

test-asan: setup
	cmake --preset asan $(CMAKE_FLAGS)
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) -O build-asan/ctest.log

# Only what the concurrency test needs is built under ThreadSanitizer.
test-tsan: setup
	cmake --preset tsan $(CMAKE_FLAGS)
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -O build-tsan/ctest.log

fuzz-build: setup
	cmake --preset fuzz $(CMAKE_FLAGS)
	cmake --build --preset fuzz -j $(JOBS)

# The tree digest in this build too: clang, sanitizers and coverage instrumentation.
test-fuzz: fuzz-build
	cmake --build build-fuzz -j $(JOBS) --target tst_enginemodel
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp build-fuzz/bin/tst_enginemodel treeDigest
	FUZZ_RUNS=$(FUZZ_TEST_RUNS) FUZZ_SEED=1 FUZZ_FRESH=1 sh fuzz/run_fuzz.sh build-fuzz $(FUZZ_TEST_SECONDS) \
		$(FUZZ_TARGETS)

# The engine's suites, its tree digest included, built by each compiler with contraction
# forced on, where the machine has fused multiply-add: the engine's own options must keep it.
CONTRACT_FLAGS = -march=native -ffp-contract=fast
test-contract: setup
	@if ! echo | c++ $(CONTRACT_FLAGS) -dM -E -x c++ - | grep -qE '__FMA__|__ARM_FEATURE_FMA'; then \
		echo "test-contract: skipped, this machine has no fused multiply-add"; exit 0; fi; \
	for cxx in g++ clang++; do \
		command -v $$cxx >/dev/null || { echo "test-contract: no $$cxx"; continue; }; \
		CXX=$$cxx cmake -S . -B build-contract-$$cxx $(CMAKE_FLAGS) -DKV_TEST_CONTRACTED_ENGINE=ON \
			-DKV_WERROR=ON -DCMAKE_CXX_FLAGS="$(CONTRACT_FLAGS)" >/dev/null \
		&& cmake --build build-contract-$$cxx -j $(JOBS) --target kv_engine_tests \
		&& (cd build-contract-$$cxx && ctest --output-on-failure -L engine -O ctest.log) || exit 1; \
	done

# The memory table: eight kinds of script run by kvhost under three address-space limits,
# each run classified from how it ended (gdb's backtrace); about ten minutes. Writes
# build/memory/table.md and a log per run.
test-memory: build
	sh tests/memory/run_memory.sh build "$(MEMORY_LIMITS)" $(JOBS)

MEMORY_LIMITS ?= 2350000 2475000 2600000

fuzz: fuzz-build
	sh fuzz/run_fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

format-check: setup
	python3 tools/format.py --check

format: setup
	python3 tools/format.py --apply

# Debug code with gcov's counters (atomic: threads of one test count together); the counts
# of an earlier run are cleared first. Throw branches (the compiler's, on every call that
# may throw) are left out of the branch figure.
coverage: setup
	cmake --preset coverage $(CMAKE_FLAGS)
	cmake --build --preset coverage -j $(JOBS)
	find build-coverage -name '*.gcda' -delete
	ctest --preset coverage -j $(JOBS) -O build-coverage/ctest.log
	gcovr --root . --filter 'src/' --object-directory build-coverage \
		--exclude-directories 'build-coverage/CMakeFiles/' --exclude-throw-branches \
		--exclude-unreachable-branches --txt build-coverage/coverage.txt --print-summary

# The packages, built with the distribution's flags: CPPFLAGS, CXXFLAGS and LDFLAGS from
# the environment as they are, or else dpkg-buildflags' own with all hardening (as a
# maintainer's debian/rules asks), each taken alone. Dated by the last commit, so that one
# commit gives the same files in any folder; each package checked by lintian, which must
# report nothing a maintainer would fix.
PKG_BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
ifeq ($(origin CPPFLAGS),undefined)
package: CPPFLAGS = $(shell $(PKG_BUILDFLAGS) CPPFLAGS)
endif
ifeq ($(origin CXXFLAGS),undefined)
package: CXXFLAGS = $(shell $(PKG_BUILDFLAGS) CXXFLAGS)
endif
ifeq ($(origin LDFLAGS),undefined)
package: LDFLAGS = $(shell $(PKG_BUILDFLAGS) LDFLAGS)
endif
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
package: setup
	cmake --preset package $(CMAKE_FLAGS) -DCMAKE_CXX_FLAGS="$(strip $(CPPFLAGS) $(CXXFLAGS))" \
		-DCMAKE_SHARED_LINKER_FLAGS="$(LDFLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(LDFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$(LDFLAGS)"
	cmake --build --preset package -j $(JOBS)
	rm -f build-package/*.deb build-package/*.ddeb
	cd build-package && cpack
	@# File names after the packages' own versions (the stand-ins' differ from CPack's one).
	@cd build-package && for f in *.deb *.ddeb; do \
		n=$$(dpkg-deb -f $$f Package)_$$(dpkg-deb -f $$f Version)_$$(dpkg-deb -f $$f Architecture).$${f##*.}; \
		[ "$$f" = "$$n" ] || mv "$$f" "$$n"; done
	lintian -I --pedantic --fail-on error,warning,info,pedantic --tag-display-limit 0 \
		build-package/*.deb build-package/*.ddeb

# The engine's suite on other architectures: Debian's cross compilers, each architecture's
# Debian Qt packages fetched into build-cross/, qemu-user-static; the index and script
# suites too on CROSS_FULL. See docs/building.md.
CROSS_ARCHS ?= i386 arm64 ppc64el s390x
CROSS_FULL ?= arm64 s390x
test-cross:
	@sh tools/setup.sh $(addprefix cross-,$(CROSS_ARCHS)) || \
		echo "test-cross: the cross compilers and qemu-user-static could not be installed"
	@JOBS=$(JOBS) CROSS_FULL="$(CROSS_FULL)" sh tools/test-cross.sh $(CROSS_ARCHS)

# The part of make test: i386, where the engine's arithmetic needs options of its own.
test-cross-i386:
	@$(MAKE) test-cross CROSS_ARCHS=i386 CROSS_FULL=

# Two package builds of the last commit in two folders give the same files, byte for byte
# (each checked by lintian).
test-reproducible: setup
	JOBS=$(JOBS) sh tools/check-reproducible.sh

# After an incompatible change and the new soname that it needs.
abi-baseline: build
	cmake --build build --target abi-baseline

# make bench: set up, build and run the benchmarks against the peer libraries; writes
# bench/results/table.md, script_calls.md, script_threads.md, the plots and the picture of the tree.
.PHONY: bench
bench: setup
	cmake --preset bench $(CMAKE_FLAGS)
	cmake --build --preset bench -j $(JOBS)
	sh bench/run_bench.sh build-bench
