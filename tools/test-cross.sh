#!/bin/sh
# test-cross.sh ARCH...: for each Debian architecture (i386, arm64, ppc64el, s390x), the
# engine's suite, its tree digest included, built by Debian's cross compiler against that
# architecture's Debian Qt packages (fetched into build-cross/<arch>, see cross-sysroot.sh)
# and run under qemu-user-static; on the architectures of CROSS_FULL also the index and
# script suites. On i386 the library must refuse, with its message, a processor without
# SSE2. An architecture that cannot be checked here is skipped with the reason.
# JOBS: parallel jobs (default 4).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-4}
full=" ${CROSS_FULL:-} "
skipped=""
ran=""
for arch in "$@"; do
    case $arch in
        i386) gnu=i686-linux-gnu qemu=qemu-i386-static ;;
        arm64) gnu=aarch64-linux-gnu qemu=qemu-aarch64-static ;;
        ppc64el) gnu=powerpc64le-linux-gnu qemu=qemu-ppc64le-static ;;
        s390x) gnu=s390x-linux-gnu qemu=qemu-s390x-static ;;
        *) echo "test-cross: unknown architecture $arch (i386, arm64, ppc64el, s390x)" >&2; exit 2 ;;
    esac
    dir=$src/build-cross/$arch
    mkdir -p "$dir"
    rm -f "$dir/build/ctest.log"
    if ! command -v "$gnu-g++" >/dev/null || ! command -v "$qemu" >/dev/null; then
        echo "test-cross: $arch skipped: no $gnu-g++ or $qemu (sh tools/setup.sh cross-$arch installs them)"
        skipped="$skipped $arch"
        continue
    fi
    if ! sh "$src/tools/cross-sysroot.sh" "$arch" "$dir/apt" >"$dir.fetch.log" 2>&1; then
        echo "test-cross: $arch skipped: its Debian packages could not be fetched (see $dir.fetch.log)"
        skipped="$skipped $arch"
        continue
    fi
    echo "test-cross: $arch"
    cmake -S "$src" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$src/cmake/KvCrossToolchain.cmake" \
        -DKV_CROSS_ARCH="$arch" -DKV_CROSS_SYSROOT="$dir/apt/sysroot" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log"; exit 1; }
    # The tests by their ctest labels (or, in a tree without them, their names), not a fixed
    # list, and the programs that those tests run.
    areas=engine
    case $full in *" $arch "*) areas='engine|index|script' ;; esac
    if (cd "$dir/build" && ctest --print-labels) | grep -qx '  engine'; then
        tests="-L ^($areas)\$"
    else
        tests="-R ^($areas) -E allocfail"
    fi
    # shellcheck disable=SC2086
    targets=$(cd "$dir/build" && ctest -N -V $tests \
        | sed -n 's|.*Test command: .*/bin/\(tst_[A-Za-z0-9_]*\).*|\1|p' | sort -u)
    if [ -z "$targets" ]; then
        echo "test-cross: $arch: no tests with the labels or names $areas"
        exit 1
    fi
    [ "$arch" = i386 ] && targets="$targets kvhost korvanespatialindexpro"
    # shellcheck disable=SC2086
    cmake --build "$dir/build" -j "$jobs" --target $targets >"$dir.build.log" 2>&1 || {
        tail -40 "$dir.build.log"; exit 1; }
    # shellcheck disable=SC2086
    (cd "$dir/build" && ctest $tests -j "$jobs" --output-on-failure -O ctest.log)
    if [ "$arch" = i386 ]; then
        # A Pentium III has SSE but no SSE2.
        # Through a shell of its own, whose word on the abort is kept in the output.
        out=$(QEMU_CPU=pentium3 sh -c '"$@"; exit $?' sh "$qemu" -L "$dir/apt/sysroot" \
            "$dir/build/bin/kvhost" --plugins "$dir/build/plugins" --describe 2>&1) \
            && status=0 || status=$?
        if [ "$status" -eq 0 ] || ! echo "$out" | grep -q "this processor has no SSE2"; then
            echo "test-cross: i386: the library did not refuse a processor without SSE2 (exit $status):"
            echo "$out"
            exit 1
        fi
        echo "test-cross: i386: without SSE2 the library stops: $(echo "$out" | grep 'no SSE2')"
    fi
    ran="$ran $arch"
done
echo "test-cross: checked:${ran:- none}${skipped:+; skipped:$skipped}"
