#!/usr/bin/env bash
# The Debian packages that each preset's checks need, in one table: `make deps` installs them,
# docs/prerequisites.md holds the table, and the README's apt-get line the packages that it
# marks for the quick start (the test prerequisites compares them).
#   deps.sh install|list|missing PRESET...   install, list, or list those that the machine lacks
#   deps.sh table | quickstart               docs/prerequisites.md's table; the README's line
# Nothing here ever installs a target's libc6:<arch>: apt would move the host's own C library.
set -euo pipefail
presets=$(dirname "$0")/../CMakePresets.json

# group | in the quick start's apt-get line | packages | what needs them
# Groups: native (every preset; musl too, since `make verify` runs the musl build), cross
# (every cross preset), emulated (a cross preset whose programs run under qemu-user). In
# packages, TRIPLE and ARCH stand for the preset's own.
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

# The packages that one preset needs. A cross preset is named after its Debian architecture;
# CMakePresets.json gives its triple, its emulator, and its base: port for a port of Debian's.
preset_packages() {
    local found triple qemu base groups=native group fresh packages what
    found=$(python3 -c '
import json, sys
preset = {p["name"]: p for p in json.load(open(sys.argv[1]))["configurePresets"]}.get(sys.argv[2], {"hidden": 1})
variables = preset.get("cacheVariables", {})
if not preset.get("hidden"):
    print(variables.get("SIGEXIT_TRIPLE", "-"), variables.get("SIGEXIT_QEMU", "-"), preset.get("inherits", "-"))
' "$presets" "$1")
    [[ -n $found ]] || fail "no such preset: $1"
    read -r triple qemu base <<<"$found"
    [[ $triple == - ]] || groups+=" cross"
    [[ $qemu == - ]] || groups+=" emulated"
    while IFS='|' read -r group fresh packages what; do
        [[ " $groups " == *" $group "* ]] || continue
        packages=${packages//TRIPLE/$triple}
        # Debian 12's archive has no port's packages: the build makes its GoogleTest from the
        # sources that Debian's googletest package holds.
        [[ $base == port && $packages == libgtest-dev:* ]] && packages=googletest
        printf '%s\n' ${packages//ARCH/$1}
    done <<<"$table"
}

list() {
    (($# > 0)) || fail "name at least one preset"
    local preset
    for preset in "$@"; do preset_packages "$preset"; done | awk '!seen[$0]++'
}

missing() {
    local wanted p
    wanted=$(list "$@")
    for p in $wanted; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

sudo=sudo
((EUID != 0)) || sudo=

install() {
    local wanted missing p
    wanted=$(list "$@")
    mapfile -t missing < <(missing "$@")
    if ((${#missing[@]} == 0)); then
        echo "deps: everything that $* need is installed"
    else
        echo "deps: installing ${missing[*]}"
        for p in "${missing[@]}"; do
            [[ $p == *:* ]] || continue
            dpkg --print-foreign-architectures | grep -qx "${p#*:}" || $sudo dpkg --add-architecture "${p#*:}"
        done
        $sudo apt-get update
        # A target's libc6 must never come along: it would move the host's.
        if apt-get install -s --no-install-recommends "${missing[@]}" | grep -Eq '^Inst libc6[.0-9]*:'; then
            fail "installing ${missing[*]} would bring a target's libc6, which moves the host's; not installing"
        fi
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
    # binfmt_misc lets the kernel hand a foreign binary to qemu-user, so that a test that
    # execs the program just works; a container may not have it mounted.
    if grep -qx qemu-user-static <<<"$wanted"; then
        [[ -e /proc/sys/fs/binfmt_misc/register ]] || $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
        $sudo update-binfmts --enable >/dev/null 2>&1 || true
    fi
}

table() {
    echo '| Debian package | in the quick start'"'"'s line | needed for |'
    echo '|---|---|---|'
    local group fresh packages what names
    while IFS='|' read -r group fresh packages what; do
        packages=${packages//TRIPLE/<triple>}
        names=$(printf '`%s`, ' ${packages//ARCH/<arch>})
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

case ${1:-} in
install | list | missing) "$@" ;;
table | quickstart) "$1" ;;
*) fail "usage: deps.sh install|list|missing PRESET... | deps.sh table | deps.sh quickstart" ;;
esac
