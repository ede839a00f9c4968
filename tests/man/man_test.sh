#!/usr/bin/env bash
# The manual pages: every function the shared library exports is named by
# a section 3 page, every environment variable the library, the plug-in,
# the toolkit stand-ins and the tools read is described in quvldap-env(7),
# and every page renders without a warning.
#
#   man_test.sh SOURCE-DIR LIBRARY
set -euo pipefail

source=$1
library=$2
pages=$source/docs/man
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Names a page documents: its own and those of its NAME section.
documented=$(
  {
    for page in "$pages"/*.3; do basename "$page" .3; done
    cmake -DQUV_MAN_PAGES="$(printf '%s;' "$pages"/*.3)" -DQUV_MAN_LIST=1 \
      -P "$source/cmake/QuvManLinks.cmake" 2>&1 | sed 's/\.3 .*//'
  } | sort -u
)
exported=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort -u)
[ -n "$exported" ] || fail "no exported symbols in $library"
missing=$(comm -23 <(echo "$exported") <(echo "$documented"))
[ -z "$missing" ] || fail "exported functions without a manual page: $(echo $missing)"

# Variables read by name anywhere outside the tests: passed to a getenv-like
# call as a literal, or held by a constant named for a variable.
sources=("$source/src" "$source/dirldap" "$source/platform" "$source/tools")
variables=$(
  {
    grep -rhoE '\b[A-Za-z_]*(getenv|chkenv|Environment)[A-Za-z_]*\("[A-Z][A-Z0-9_]+"' "${sources[@]}"
    grep -rhoE '\b[A-Za-z_]*([Vv]ariable|[Ee]nv)[A-Za-z_]*(\[\])? *= *"[A-Z][A-Z0-9_]+"' "${sources[@]}"
  } | sed -E 's/.*"([A-Z][A-Z0-9_]+)"$/\1/' | sort -u
)
[ -n "$variables" ] || fail "no environment variables found in the sources"
for variable in $variables; do
  grep -q "^\.B $variable\$" "$pages/quvldap-env.7" || fail "$variable is not described in quvldap-env.7"
done

# Every page renders cleanly, by groff's warnings and by man's.
for page in "$pages"/*.[1-8]; do
  warnings=$(groff -ww -z -t -man "$page" 2>&1; man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  grep -q '^\.SH NAME' "$page" || fail "$(basename "$page") has no NAME section"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "$(echo "$exported" | wc -l) exported functions and $(echo "$variables" | wc -w) environment variables documented"
