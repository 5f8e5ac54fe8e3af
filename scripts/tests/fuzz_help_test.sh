#!/usr/bin/env bash
# `scripts/fuzz --help` prints the script's own description, all of it and nothing of the code
# after it.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
help=$("$scripts/fuzz" --help)
fail() {
  echo "FAIL: $1" >&2
  printf '%s\n' "$help" >&2
  exit 1
}
[ "$(head -n 1 <<< "$help")" = "Builds the libFuzzer targets (the \"fuzz\" preset) and runs each of them for a given time, several" ] ||
  fail "the description does not open the help"
grep -q -- '--reproduce TARGET \[COUNT\]' <<< "$help" || fail "an option is missing"
[ "$(tail -n 1 <<< "$help")" = "Exits 1 when there is a finding." ] || fail "the help does not end with the description"
echo "ok"
