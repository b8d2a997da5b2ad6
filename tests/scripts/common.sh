# Sourced by the scripts' tests: the repository, a work folder that goes at the end, the failures.
repo="$(cd "$(dirname "${BASH_SOURCE[1]}")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# fail MESSAGE: one failure, named by its case where the test has cases ($case).
fail() {
  echo "FAIL ${case:+$case: }$*"
  failures=$((failures + 1))
}
# finish SUMMARY: the summary where nothing failed; the status says whether something did.
finish() {
  [ $failures -eq 0 ] && echo "$1"
  exit $((failures > 0))
}
