#!/bin/sh
# cross-sysroot.sh ARCH DIR: Debian's Qt libraries and headers for the architecture ARCH
# (i386, arm64, ppc64el, s390x), with the libraries they need at run time, unpacked into
# DIR/sysroot. apt runs on a state of its own in DIR (its lists, cache and an empty status),
# so the system's package state is left alone. Prints nothing else on success.
set -eu
arch=$1
dir=$(realpath -m "$2")
mkdir -p "$dir/state/lists/partial" "$dir/cache/archives/partial" "$dir/debs"
touch "$dir/state/status"
apt_opts="-o APT::Architecture=$arch -o APT::Architectures::=$arch \
-o Dir::State=$dir/state -o Dir::State::status=$dir/state/status -o Dir::Cache=$dir/cache \
-o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq"
# The Qt modules and libedit that the build links, their development files and everything
# they need at run time.
runtime="libqt5core5a libqt5test5 libqt5script5 libedit2"
dev="qtbase5-dev qt5-qmake qtscript5-dev libedit-dev libbsd-dev"
# The lists again after a day: the archive drops the versions they name.
if [ ! -f "$dir/state/updated" ] || [ -n "$(find "$dir/state/updated" -mtime +0)" ]; then
    # shellcheck disable=SC2086
    apt-get $apt_opts update
    touch "$dir/state/updated"
fi
# shellcheck disable=SC2086
closure=$(apt-cache $apt_opts depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances $runtime | grep -v '^ ' | grep -v '^<' | sort -u)
cd "$dir/debs"
for pkg in $closure $dev; do
    ls "${pkg}"_*.deb >/dev/null 2>&1 && continue
    # shellcheck disable=SC2086
    apt-get $apt_opts download "$pkg:$arch"
done
rm -rf "$dir/sysroot.new"
mkdir -p "$dir/sysroot.new"
for deb in ./*.deb; do
    dpkg-deb -x "$deb" "$dir/sysroot.new"
done
# Absolute links (the loader's, as /lib64/ld64.so.2) point into the unpacked tree.
find "$dir/sysroot.new" -type l | while read -r link; do
    target=$(readlink "$link")
    case $target in /*) ln -sfn "$dir/sysroot$target" "$link" ;; esac
done
# Qt's CMake files run moc from the prefix they are in: the build machine's moc instead.
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
for bin in "$dir/sysroot.new/usr/lib/qt5/bin" "$dir/sysroot.new/usr/lib/$multiarch/qt5/bin"; do
    mkdir -p "$bin"
    for tool in moc rcc uic qmake; do
        ln -sfn "/usr/lib/qt5/bin/$tool" "$bin/$tool"
    done
done
rm -rf "$dir/sysroot"
mv "$dir/sysroot.new" "$dir/sysroot"
