#!/bin/sh
# Installs the Debian packages of tools/debian-packages.txt that are missing: those before
# its first "## <group>" line, and those of each group named as an argument.
# usage: setup.sh [group...]
set -eu
list="$(dirname "$0")/debian-packages.txt"
packages=$(awk -v groups=" $* " '
    /^## / { group = $2; next }
    /^#/ || NF == 0 { next }
    group == "" || index(groups, " " group " ") { print $1 }' "$list")
packages=$(echo "$packages" | sort -u)
missing=""
for pkg in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $pkg" ;;
    esac
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages:$missing" >&2
    echo "Install them with: sudo apt-get update && sudo apt-get install -y$missing" >&2
    exit 1
fi
echo "Installing:$missing"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
