#!/usr/bin/env bash
# The tools' --help: the usage first, then a line for each option that the usage names, and
# for --help itself, all on standard output, with status 0 and nothing on standard error.
#   tool_help_test.sh TOOL...
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in "$@"; do
    name=$(basename "$tool")
    status=0
    "$tool" --help >"$work/help" 2>"$work/err" || status=$?
    ((status == 0)) || fail "$name --help: status $status, not 0"
    [[ ! -s $work/err ]] || fail "$name --help wrote to standard error: $(cat "$work/err")"
    usage=$(head -1 "$work/help")
    [[ $usage == "usage: $name ["* ]] || fail "$name --help does not begin with its usage: $usage"
    for option in $(grep -o '\[--[a-z0-9-]*' <<<"$usage" | tr -d '[') --help; do
        grep -q -- "^  $option " "$work/help" || fail "$name --help does not say what $option does"
    done
    echo "$name --help: its usage and each of its options"
done
