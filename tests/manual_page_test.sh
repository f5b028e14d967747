#!/usr/bin/env bash
# The manual page renders without a single warning, and documents the output line and
# every exit status. LINE is the line that this build's program prints; the page shows it as
# it reads on x86-64, so its number may differ.
#   manual_page_test.sh PAGE LINE
set -euo pipefail
page=$1
line=$2
command -v groff >/dev/null || { echo "groff not found: apt-get install groff-base" >&2; exit 1; }

warnings=$(groff -man -ww -z "$page" 2>&1)
if [[ -n $warnings ]]; then
    printf 'groff warns about %s:\n%s\n' "$page" "$warnings" >&2
    exit 1
fi
if command -v mandoc >/dev/null; then
    lint=$(mandoc -Tlint -Wwarning "$page" 2>&1 || true)
    if [[ -n $lint ]]; then
        printf 'mandoc warns about %s:\n%s\n' "$page" "$lint" >&2
        exit 1
    fi
fi

text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
section() { awk -v name="$1" '/^[A-Z][A-Z ]+$/ { on = ($0 == name) } on' <<<"$text"; }
expect() {
    grep -Eq -- "$2" <<<"$1" || { printf 'the manual page lacks %s\n' "$3" >&2; exit 1; }
}
for name in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES NOTES "SEE ALSO"; do
    expect "$text" "^$name\$" "the section $name"
done
expect "$(section DESCRIPTION)" "$(sed 's/[0-9][0-9]*/[0-9]+/' <<<"$line")" "the output line, $line with its number"
expect "$(section DESCRIPTION | tr '\n' ' ')" '16 +on +MIPS' 'the number of SIGUSR1 on MIPS'
expect "$(section "EXIT STATUS")" '^ +0 ' 'exit status 0'
expect "$(section "EXIT STATUS")" '^ +1 ' 'exit status 1'
expect "$(section EXAMPLES)" 'handle SIGUSR1 nostop noprint pass' "gdb's line that lets SIGUSR1 pass"
expect "$(section EXAMPLES | tr '\n' ' ')" 'valgrind +--tool=helgrind +--fair-sched=yes' \
    "helgrind's example with valgrind's fair scheduler, without which the printer can miss its deadline"
for ref in 'pthread_kill\(3\)' 'pthread_exit\(3\)' 'sem_timedwait\(3\)' 'signal-safety\(7\)'; do
    expect "$(section "SEE ALSO")" "$ref" "$ref in SEE ALSO"
done
echo "manual page: no warnings; names the line and exit statuses 0 and 1"
