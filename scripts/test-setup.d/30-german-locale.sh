#!/usr/bin/env bash
# Tests check that numbers in log lines, files and messages do not follow the process locale, by
# running under one with a decimal comma.
set -euo pipefail

if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi
