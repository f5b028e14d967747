#!/usr/bin/env bash
# The program links its C library and nothing else: no C++ runtime; on glibc, libc and
# libgcc_s, the unwinder that glibc's pthread_exit cannot work without, by the sonames that
# the target's own libraries give them (libc.so.6 and libgcc_s.so.1 on x86-64); on musl,
# musl's own loader and libc alone.
#   linkage_test.sh PROGRAM LIBC [SONAME...]
set -euo pipefail
program=$1
libc=$2
shift 2
sonames=("$@")
fail() { printf '%s\n' "$*" >&2; exit 1; }
command -v readelf >/dev/null || fail "readelf not found: apt-get install binutils"

needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
interpreter=$(readelf -l "$program" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
case $libc in
musl)
    [[ $needed == libc.so ]] || fail "the program needs: $needed; musl's libc.so alone was expected"
    [[ $interpreter == /lib/ld-musl-*.so.1 ]] || fail "the program's loader is $interpreter, not musl's"
    ;;
*)
    # On some architectures the program also names glibc's loader, for symbols that it defines.
    libraries=$(grep -Ev '^ld(-linux[-a-z0-9_]*|64)?\.so\.[0-9]+$' <<<"$needed" || true)
    [[ $(sort <<<"$libraries" | tr '\n' ' ') == "$(printf '%s\n' "${sonames[@]}" | sort | tr '\n' ' ')" ]] ||
        fail "the program needs: $needed; ${sonames[*]} were expected"
    [[ $interpreter == */ld*.so* ]] || fail "the program's loader is $interpreter"
    ;;
esac
echo "linkage: $(basename "$program") needs" $needed", loaded by $interpreter"
