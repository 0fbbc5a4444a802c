#!/usr/bin/env bash
# Lists the tests whose output holds a sanitizer report (a test's own or one of a program it
# started) and fails when there is any. Usage: check-reports.sh Testing/Temporary/LastTest.log
set -euo pipefail
log=${1:?ctest log}
found=$(awk '
    / Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); test = $0 }
    /SUMMARY: [A-Za-z]+Sanitizer:|Sanitizer has encountered a fatal error/ { print "  " test }
' "$log" | sort -u)
[ -z "$found" ] && exit 0
echo "Sanitizer reports in the output of:"
echo "$found"
exit 1
