#!/usr/bin/env bash
# The Debian package holds the binary and its manual page, declares its architecture and
# its dependency on libc6, and the binary runs once unpacked into a scratch root.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "cpack made no single .deb" >&2; exit 1; }
deb=${debs[0]}

fail() { printf '%s\n' "$*" >&2; exit 1; }
[[ $(dpkg-deb -f "$deb" Package) == sigexit ]] || fail "wrong package name"
[[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] || fail "wrong architecture"
[[ $(dpkg-deb -f "$deb" Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "Depends is $(dpkg-deb -f "$deb" Depends)"
[[ -n $(dpkg-deb -f "$deb" Description) ]] || fail "no description"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
[[ $files == $'./usr/bin/sigexit\n./usr/share/man/man1/sigexit.1' ]] || fail "package contents: $files"

dpkg-deb -x "$deb" "$work/root"
out=$("$work/root/usr/bin/sigexit")
[[ $out == "signal 10 recieved" ]] || fail "the packaged binary printed $out"
echo "package: $(basename "$deb") holds the binary and the manual page, and the binary runs"
