#!/usr/bin/env bash
# The Debian packages that each preset's checks need, in one place: `make deps` installs
# them, .ci/run calls `make deps`, docs/prerequisites.md's table is this table and the README's
# apt-get line is its quick start's packages (a test compares them).
#
#   deps.sh install PRESET...   install what the presets need and the machine lacks
#   deps.sh list PRESET...      the packages the presets need, one a line
#   deps.sh missing PRESET...   those of them that the machine lacks
#   deps.sh table               docs/prerequisites.md's table
#   deps.sh quickstart          the README's apt-get line: what `make run` and `make test` need,
#                               and man-db, which reads the manual page
#
# A cross preset takes its triple and its emulator from its cache variables in CMakePresets.json,
# which python3 reads. Nothing here ever installs a target's libc6:<arch>: apt would move the
# host's own C library with it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# group | in the quick start's apt-get line | packages | what needs them
# Groups: native (every preset: what builds, tests and checks on the host; musl too, since
# `make verify` runs the musl build), cross (every cross preset), emulated (a cross preset
# whose programs run under qemu-user). In packages, TRIPLE and ARCH stand for the preset's own.
table='native|yes|make cmake ninja-build g++|building and running the program (`make run`); `g++` brings `gcc`, whose `cc` compiles Spin'"'"'s verifiers for `make verify`
native|yes|libgtest-dev|the tests (`make test`)
native|no|clang|`make test PRESET=clang`
native|yes|valgrind|the memcheck and drd runs of the tests
native|yes|strace|the tests that watch the program'"'"'s system calls
native|no|clang-format clang-tidy cppcheck|`make lint`
native|yes|groff-base dpkg-dev file|the tests of the manual page and of the package, `make package`
native|yes|man-db|`man ./man/sigexit.1`, and `man sigexit` once it is installed
native|yes|python3|the tests of the tracer'"'"'s and the benchmark'"'"'s JSON and of the picture, and of the breaks; `make verify` (it stops at once without it, naming it)
native|yes|time|the benchmark'"'"'s measure of peak memory
native|no|lintian devscripts|the package test: Debian'"'"'s checks of the package and `hardening-check` (skipped without them)
native|no|spin|`make verify` and `make docs`: the model checker; without it they stop at once, naming it, and `make test` skips its tests of `make verify` and of its sample
native|no|librsvg2-bin|`rsvg-convert`, to render the tracer'"'"'s picture to PNG (optional)
native|no|musl musl-dev|`PRESET=musl`, `make verify` and `make docs`: the program and the interposer on musl; without them `make verify` and `make docs` stop where they configure the musl build, naming `musl-dev` (`make test` needs neither)
cross|no|g++-TRIPLE|building for a cross preset
emulated|no|qemu-user-static binfmt-support|running a cross preset'"'"'s programs under emulation
cross|no|libgtest-dev:ARCH|`make test PRESET=<arch>` (GoogleTest for the target, from Debian multiarch; for riscv64 and the ports, which Debian 12'"'"'s archive lacks, the build makes it from the sources in `googletest`)'

fail() { printf 'deps: %s\n' "$*" >&2; exit 1; }

# A preset's cache variables (its own and those it inherits) as NAME=VALUE lines; nothing
# for one that CMakePresets.json lacks or hides.
preset_variables() {
    python3 -c '
import json, sys
presets = {p["name"]: p for p in json.load(open(sys.argv[1]))["configurePresets"]}
def variables(name):
    preset = presets[name]
    found = variables(preset["inherits"]) if "inherits" in preset else {}
    return found | preset.get("cacheVariables", {})
if not presets.get(sys.argv[2], {"hidden": True}).get("hidden"):
    for name, value in variables(sys.argv[2]).items():
        if isinstance(value, str):
            print(name + "=" + value.replace("${presetName}", sys.argv[2]))
' "$here/../CMakePresets.json" "$1"
}

# The packages that one preset needs.
packages_of() {
    local preset=$1 groups=(native) arch='' triple='' port=''
    case $preset in
    default | clang | sanitize | musl) ;;
    *)
        local variables
        variables=$(preset_variables "$preset")
        [[ -n $variables ]] || fail "no such preset: $preset"
        value() { sed -n "s/^$1=//p" <<<"$variables"; }
        arch=$(value SIGEXIT_DEBIAN_ARCH)
        triple=$(value SIGEXIT_TRIPLE)
        port=$(value SIGEXIT_DEBIAN_PORT)
        groups+=(cross)
        [[ -n $(value SIGEXIT_QEMU) ]] && groups+=(emulated)
        ;;
    esac
    local group fresh packages what g
    while IFS='|' read -r group fresh packages what; do
        for g in "${groups[@]}"; do
            [[ $g == "$group" ]] || continue
            packages=${packages//TRIPLE/$triple}
            packages=${packages//ARCH/$arch}
            # A port's packages are not in Debian 12's archive, GoogleTest for it neither: the
            # build makes it from the sources that Debian's googletest package holds.
            [[ -n $port && $packages == libgtest-dev:* ]] && packages=googletest
            printf '%s\n' $packages
        done
    done <<<"$table"
}

list() {
    (($# > 0)) || fail "name at least one preset"
    local preset
    for preset in "$@"; do packages_of "$preset"; done | awk '!seen[$0]++'
}

as_root() {
    if [[ $(id -u) == 0 ]]; then
        "$@"
    else
        sudo "$@"
    fi
}

missing_packages() {
    local wanted p
    wanted=$(list "$@")
    for p in $wanted; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

install() {
    local wanted missing p
    wanted=$(list "$@")
    for p in $wanted; do
        [[ $p == libc6*:* ]] && fail "refusing to install $p"
    done
    mapfile -t missing < <(missing_packages "$@")
    if ((${#missing[@]} > 0)); then
        echo "deps: installing ${missing[*]}"
        local foreign
        for p in "${missing[@]}"; do
            [[ $p == *:* ]] || continue
            foreign=${p#*:}
            dpkg --print-foreign-architectures | grep -qx "$foreign" || as_root dpkg --add-architecture "$foreign"
        done
        as_root apt-get update
        # A target's libc6 must never come along: it would move the host's.
        if apt-get install -s --no-install-recommends "${missing[@]}" | grep -Eq '^Inst libc6[.0-9]*:'; then
            fail "installing ${missing[*]} would bring a target's libc6, which moves the host's; not installing"
        fi
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    else
        echo "deps: everything that $* need is installed"
    fi
    # binfmt_misc lets the kernel hand a foreign binary to qemu-user, so that a test that
    # execs the program just works; a container may not have it mounted.
    if grep -qx qemu-user-static <<<"$wanted"; then
        [[ -e /proc/sys/fs/binfmt_misc/register ]] ||
            as_root mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
        as_root update-binfmts --enable >/dev/null 2>&1 || true
    fi
}

table() {
    echo '| Debian package | in the quick start'"'"'s line | needed for |'
    echo '|---|---|---|'
    local group fresh packages what names
    while IFS='|' read -r group fresh packages what; do
        packages=${packages//TRIPLE/<triple>}
        packages=${packages//ARCH/<arch>}
        names=$(printf '`%s`, ' $packages)
        printf '| %s | %s | %s |\n' "${names%, }" "$fresh" "$what"
    done <<<"$table"
}

quickstart() {
    local group fresh packages what line=()
    while IFS='|' read -r group fresh packages what; do
        [[ $fresh == yes ]] && line+=($packages)
    done <<<"$table"
    echo "apt-get install -y ${line[*]}"
}

command=${1:-}
shift || true
case $command in
install) install "$@" ;;
list) list "$@" ;;
missing) missing_packages "$@" ;;
table) table ;;
quickstart) quickstart ;;
*) fail "usage: deps.sh install|list|missing PRESET... | deps.sh table | deps.sh quickstart" ;;
esac
