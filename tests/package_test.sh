#!/usr/bin/env bash
# The Debian package holds the binary, its manual page and its documents, declares its
# architecture and its dependencies (glibc's libc6, and libgcc-s1, whose unwinder glibc's
# pthread_exit needs, named as the target's own packages name them), passes Debian's own checks (lintian, with
# nothing left but the overridden tags, and hardening-check), builds byte for byte the same
# from two source trees in different directories, and the binary, unpacked, makes a normal
# run under TRACER.
#   package_test.sh SOURCE_DIR LINE TRACER ARCHITECTURE DEPENDS FORTIFY_SEEN STACK_PROTECTED CMAKE_ARGUMENTS...
# DEPENDS is the packages of the C library and of the unwinder, comma-separated (libc6,libgcc-s1
# on x86-64), where the target's C library package is installed, so that dpkg-shlibdeps can
# compute the dependencies on them; musl for a build on musl, which names it; none otherwise.
# FORTIFY_SEEN is OFF for clang: it proves each of the program's checked calls safe at
# compile time and calls the plain function, which leaves nothing in the binary by which
# hardening-check or lintian could tell that it was built with fortify. It is OFF on musl
# too, which has no checked variants of the C library's functions.
# STACK_PROTECTED is OFF where the compiler has no stack protector for the target (g++ 12
# for PA-RISC).
set -euo pipefail
source=$1
line=$2
tracer=$3
architecture=$4
depends=$5
fortify_seen=$6
stack_protected=$7
shift 7
configure=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { printf '%s\n' "$*" >&2; exit 1; }
# Debian's checks come with packages that a fresh Debian 12 machine lacks: without them the
# test is skipped (status 77), saying what brings them. The rest every machine has.
for tool in lintian:lintian hardening-check:devscripts; do
    if ! command -v "${tool%%:*}" >/dev/null; then
        echo "skipped: ${tool%%:*} not found (make deps, or apt-get install ${tool#*:})"
        exit 77
    fi
done
for tool in dpkg-deb:dpkg cpack:cmake; do
    command -v "${tool%%:*}" >/dev/null || fail "${tool%%:*} not found: apt-get install ${tool#*:}"
done

# A fixed time, as a release build would set it: file times in the package come from it.
export SOURCE_DATE_EPOCH=1798502400

# The maintainer is a test value under example.org, a domain reserved for examples.
package() {
    local from=$1 into=$2
    cmake -S "$from" -B "$into/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${configure[@]}" \
        -DBUILD_TESTING=OFF -DSIGEXIT_BENCH=OFF -DSIGEXIT_MAINTAINER="Test Packager <packager@example.org>" >/dev/null
    cmake --build "$into/build" >/dev/null
    (cd "$into/build" && cpack -G DEB -B "$into/out" >/dev/null 2>&1)
    local debs=("$into"/out/*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb in $into"
    echo "${debs[0]}"
}

# Two copies of the sources, at different depths and under different names.
for tree in "$work/a/sigexit" "$work/b/c/elsewhere"; do
    mkdir -p "$tree"
    tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
done
deb=$(package "$work/a/sigexit" "$work/a")
again=$(package "$work/b/c/elsewhere" "$work/b")
cmp "$deb" "$again" || fail "two builds of the package from different directories differ"

[[ $(dpkg-deb -f "$deb" Package) == sigexit ]] || fail "wrong package name"
[[ $(dpkg-deb -f "$deb" Architecture) == "$architecture" ]] || fail "Architecture is $(dpkg-deb -f "$deb" Architecture)"
[[ $(dpkg-deb -f "$deb" Maintainer) == "Test Packager <packager@example.org>" ]] || fail "wrong maintainer"
suppress=()
case $depends in
none)
    echo "package: skipped the dependency on the C library: its package for $architecture is not installed for dpkg-shlibdeps"
    suppress+=(missing-dependency-on-libc undeclared-elf-prerequisites)
    ;;
musl)
    [[ $(dpkg-deb -f "$deb" Depends) == musl ]] || fail "Depends is $(dpkg-deb -f "$deb" Depends)"
    echo "package: skipped lintian's check of the link to libc, which knows glibc's libc.so.6 alone"
    suppress+=(library-not-linked-against-libc)
    ;;
*)
    # Each package with its lowest version, in the order of their names, as dpkg-shlibdeps writes them.
    pattern=''
    for name in $(tr ',' '\n' <<<"$depends" | LC_ALL=C sort); do
        pattern+="${pattern:+, }${name//./\\.} \\(>= [0-9.]+\\)"
    done
    [[ $(dpkg-deb -f "$deb" Depends) =~ ^$pattern$ ]] ||
        fail "Depends is $(dpkg-deb -f "$deb" Depends); ${depends//,/ and } were expected"
    ;;
esac
unchecked=()
if [[ $fortify_seen != ON ]]; then
    echo "package: skipped the fortify check: the compiler left no checked call to see"
    suppress+=(hardening-no-fortify-functions)
    unchecked=(--nofortify)
fi
if [[ $stack_protected != ON ]]; then
    echo "package: skipped the stack protector check: the compiler has none for $architecture"
    unchecked+=(--nostackprotector)
fi
if ((${#suppress[@]} > 0)); then
    suppress=(--suppress-tags "$(IFS=,; echo "${suppress[*]}")")
fi
[[ -n $(dpkg-deb -f "$deb" Description) ]] || fail "no description"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected='./usr/bin/sigexit
./usr/share/doc/sigexit/changelog.gz
./usr/share/doc/sigexit/copyright
./usr/share/lintian/overrides/sigexit
./usr/share/man/man1/sigexit.1.gz'
[[ $files == "$expected" ]] || fail "package contents: $files"

# Every tag but those the package overrides, at every level; an error or warning fails.
tags=$(lintian --pedantic --info --display-experimental --fail-on error,warning "${suppress[@]}" "$deb" 2>&1) ||
    fail "lintian: $tags"
tags=$(grep -v 'running with root privileges' <<<"$tags" || true)
[[ -z $tags ]] || fail "lintian reports more than the overridden tags: $tags"

dpkg-deb -x "$deb" "$work/root"
binary=$work/root/usr/bin/sigexit
# Control-flow protection is left out: Debian 12's start files carry no CET marking.
hardening-check --nocfprotection "${unchecked[@]}" "$binary" >"$work/hardening" || fail "hardening-check: $(cat "$work/hardening")"
if readelf -S "$binary" | grep -Eq ' \.comment|\.note '; then
    fail "the packaged binary keeps sections that Debian strips"
fi
[[ $(gzip -dc "$work/root/usr/share/doc/sigexit/changelog.gz" | head -n 1) == "sigexit (1.0.0) unstable; urgency=medium" ]] ||
    fail "the changelog does not begin with this version"

source "$(dirname "$0")/support.sh"
normal_run "package: the packaged binary" "$line" "$binary" "$tracer" || exit 1
echo "package: $(basename "$deb") passes lintian and hardening-check, builds reproducibly, and the binary runs"
