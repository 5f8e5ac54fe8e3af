#!/usr/bin/env bash
# The SSH channel refuses to run as root and sshd only logs in its own user when unprivileged, so
# the tests that run a real sshd switch to this throw-away account. Password field "*": no password
# login, yet not a locked account (sshd refuses locked ones). Home outside /tmp, so its folders
# pass the strict owner and mode checks of sshd and of the host folder.
set -euo pipefail

user=tovrelin-test
home=/var/lib/tovrelin-test

if ! getent passwd "$user" >/dev/null; then
  useradd --system --user-group --home-dir "$home" --shell /bin/sh --password '*' "$user"
fi
usermod --password '*' --shell /bin/sh --home "$home" "$user"
install -d -m 0700 -o "$user" -g "$user" "$home"
