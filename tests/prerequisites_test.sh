#!/usr/bin/env bash
# docs/prerequisites.md's table is the one that `make deps` installs from, the README's quick
# start installs the packages that the table marks for it, and every preset has a list of
# packages, none of them a target's C library.
#   prerequisites_test.sh SOURCE_DIR
set -euo pipefail
source=$1
deps=$source/cmake/deps.sh
fail() { printf '%s\n' "$*" >&2; exit 1; }

table=$(bash "$deps" table)
page=$(cat "$source/docs/prerequisites.md")
[[ $page == *"$table"* ]] || fail "docs/prerequisites.md's table differs from cmake/deps.sh table:
$table"
readme=$(cat "$source/README.md")

line=$(bash "$deps" quickstart)
[[ $readme == *"apt-get update && $line"* ]] || fail "the README's quick start does not hold the line that cmake/deps.sh quickstart gives:
$line"

# Every configure preset but the hidden ones, the common bases of the cross presets.
presets=$(python3 -c 'import json, sys
print(*(p["name"] for p in json.load(open(sys.argv[1]))["configurePresets"] if not p.get("hidden")))' \
    "$source/CMakePresets.json")
[[ -n $presets ]] || fail "no presets read from CMakePresets.json"
for preset in $presets; do
    packages=$(bash "$deps" list "$preset") || fail "no list of packages for the preset $preset"
    grep -qx g++ <<<"$packages" || fail "the preset $preset does not need g++?"
    if grep -q '^libc6' <<<"$packages"; then
        fail "the preset $preset would install a C library: $(grep '^libc6' <<<"$packages")"
    fi
done
grep -qx g++-aarch64-linux-gnu <<<"$(bash "$deps" list arm64)" || fail "arm64 lacks its cross compiler"
grep -qx qemu-user-static <<<"$(bash "$deps" list i386)" && fail "i386 runs natively, yet asks for qemu-user"
# Debian 12's archive has no port: GoogleTest for one is built from googletest's sources.
hppa=$(bash "$deps" list hppa)
grep -qx googletest <<<"$hppa" || fail "hppa, a port, lacks googletest's sources: $hppa"
grep -q '^libgtest-dev:' <<<"$hppa" && fail "hppa, a port, asks for a package that Debian 12's archive lacks: $hppa"
echo "prerequisites: docs/prerequisites.md's table is the one make deps installs from, and the README's line its quick start"
