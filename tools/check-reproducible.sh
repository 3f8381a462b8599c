#!/bin/sh
# check-reproducible.sh: the last commit built by make package in two folders of different
# names and depths, each a fresh clone; every package must come out the same, byte for byte
# (names, control files, file contents and dates). Uncommitted changes are not in it.
# Part of make test (about a minute on two cores).
# JOBS: parallel jobs of each build (default 4).
set -eu
src=$(git rev-parse --show-toplevel)
commit=$(git -C "$src" rev-parse HEAD)
work=$(mktemp -d -t kvrepro.XXXXXX)
trap 'rm -rf "$work"' EXIT
jobs=${JOBS:-4}
for folder in one/a two/deeper/bb; do
    git clone -q --no-hardlinks "$src" "$work/$folder"
    git -C "$work/$folder" checkout -q "$commit"
    echo "check-reproducible: make package in $work/$folder"
    make -C "$work/$folder" package JOBS="$jobs" >"$work/$(echo "$folder" | tr / _).log" 2>&1 || {
        tail -40 "$work/$(echo "$folder" | tr / _).log"; exit 1; }
done
status=0
list() { (cd "$1/build-package" && ls ./*.deb ./*.ddeb); }
if [ "$(list "$work/one/a")" != "$(list "$work/two/deeper/bb")" ]; then
    echo "check-reproducible: the two builds made different packages:"
    list "$work/one/a"; list "$work/two/deeper/bb"
    exit 1
fi
count=0
for package in $(list "$work/one/a"); do
    a="$work/one/a/build-package/$package"
    b="$work/two/deeper/bb/build-package/$package"
    count=$((count + 1))
    if ! cmp -s "$a" "$b"; then
        status=1
        echo "check-reproducible: $package differs"
        for side in a b; do
            eval "deb=\$$side"
            mkdir -p "$work/x-$side"
            dpkg-deb --raw-extract "$deb" "$work/x-$side/$package"
        done
        diff -r "$work/x-a/$package" "$work/x-b/$package" | head -20 || true
    fi
done
[ "$status" -eq 0 ] && echo "check-reproducible: $count packages, byte-identical in both folders"
exit "$status"
