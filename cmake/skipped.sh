#!/usr/bin/env bash
# After `ctest`, says why each skipped test was skipped. CTest lists their names only; the
# reason is in each test's own output, which CTest keeps in its log:
#   skipped.sh CTEST_OUTPUT LAST_TEST_LOG
# A GoogleTest case gives its reason on the line after "...: Skipped"; a script gives it on
# the line that says "skipped:". Each is one line, or the name and then the reason where that
# would be wider than 120 columns.
set -uo pipefail
ctest_output=$1
log=$2
names=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$ctest_output")
[[ -n $names ]] || exit 0
echo
echo "Skipped, and why:"
while IFS= read -r name; do
    reason=$(awk -v name="$name" '
        /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); on = ($0 == name); next_is_reason = 0; next }
        !on { next }
        next_is_reason { print; exit }
        /: Skipped$/ { next_is_reason = 1; next }
        /skipped: / { sub(/.*skipped: /, ""); print; exit }
    ' "$log")
    line="  $name: ${reason:-(no reason given)}"
    if ((${#line} <= 120)); then
        echo "$line"
    else
        # Too long for one line of 120 columns: the name, then the reason below it.
        echo "  $name:"
        fold -s -w 114 <<<"${reason:-(no reason given)}" | sed 's/ *$//; s/^/    /'
    fi
done <<<"$names"
