#!/usr/bin/env bash
# `cmake --install` puts the binary and its manual page under the prefix, inside DESTDIR,
# and nothing else; the installed binary runs.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR=$root cmake --install "$build" --prefix /opt/sigexit >/dev/null

installed=$(cd "$root" && find . -type f | sort)
expected=$'./opt/sigexit/bin/sigexit\n./opt/sigexit/share/man/man1/sigexit.1'
if [[ $installed != "$expected" ]]; then
    printf 'installed files:\n%s\nexpected:\n%s\n' "$installed" "$expected" >&2
    exit 1
fi

out=$("$root/opt/sigexit/bin/sigexit")
[[ $out == "signal 10 recieved" ]] || { printf 'the installed binary printed %q\n' "$out" >&2; exit 1; }
echo "install: the binary and the manual page, and the binary runs"
