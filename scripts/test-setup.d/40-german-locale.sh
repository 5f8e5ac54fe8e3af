#!/usr/bin/env bash
# The application must write numbers the same way whatever the user's locale; its test runs under
# a German one (decimal comma), compiled here once.
set -euo pipefail
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
