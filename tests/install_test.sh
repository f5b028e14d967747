#!/usr/bin/env bash
# `cmake --install` puts the binary, its manual page and its documents under the prefix,
# inside DESTDIR, and nothing else; the installed binary makes a normal run under TRACER.
#   install_test.sh BUILD_DIR LINE TRACER
set -euo pipefail
build=$1
line=$2
tracer=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR=$root cmake --install "$build" --prefix /opt/sigexit >/dev/null

installed=$(cd "$root" && find . -type f | sort)
expected='./opt/sigexit/bin/sigexit
./opt/sigexit/share/doc/sigexit/changelog.gz
./opt/sigexit/share/doc/sigexit/copyright
./opt/sigexit/share/lintian/overrides/sigexit
./opt/sigexit/share/man/man1/sigexit.1.gz'
if [[ $installed != "$expected" ]]; then
    printf 'installed files:\n%s\nexpected:\n%s\n' "$installed" "$expected" >&2
    exit 1
fi

source "$(dirname "$0")/support.sh"
normal_run "install: the installed binary" "$line" "$root/opt/sigexit/bin/sigexit" "$tracer" || exit 1
echo "install: the binary, the manual page and the documents, and the binary runs"
