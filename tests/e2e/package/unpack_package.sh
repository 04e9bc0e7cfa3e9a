#!/usr/bin/env bash
# Makes the Debian package with the host build's CPack configuration and unpacks it into a scratch
# root, as `dpkg -i` would lay it out but without touching the system.
#   unpack_package.sh CPACK CPACK_CONFIG DEB_DIR ROOT
set -euo pipefail
cpack=$1 config=$2 debs=$3 root=$4
fail() { echo "unpack_package: $*" >&2; exit 1; }

[ -f "$config" ] || fail "no $config: build the host side first (./dev build)"
rm -rf "$debs" "$root"; mkdir -p "$debs"
"$cpack" --config "$config" -G DEB -B "$debs" > "$debs/cpack.log" 2>&1 || fail "cpack failed: $(tail -n 20 "$debs/cpack.log")"
shopt -s nullglob
packages=("$debs"/korval-onefile_*.deb)
[ ${#packages[@]} = 1 ] || fail "expected one package in $debs, found ${#packages[@]}"
dpkg-deb -x "${packages[0]}" "$root"
echo "unpack_package: $(basename "${packages[0]}") unpacked into $root"
