#!/usr/bin/env bash
# scripts/install-deps waits for another package tool instead of failing: `apt-get update` that
# finds the package lists locked is tried again (and the wait is said once), every apt-get call
# carries dpkg's lock timeout, and an update that fails for another reason still fails at once.
# apt-get, dpkg-checkbuilddeps and sudo are stand-ins on PATH; they print what apt-get prints
# when another process holds the lock.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
cat > "$stubs/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >> "$STUBS/calls"
case " $* " in
  *" update "*)
    count=$(cat "$STUBS/update-count" 2> /dev/null || echo 0)
    echo $((count + 1)) > "$STUBS/update-count"
    if [ "$count" -lt "$LOCKED_UPDATES" ]; then
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 3008 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi
    [ "$UPDATE_FAILS" = no ] || { echo "E: The repository is not signed." >&2; exit 100; }
    echo "Reading package lists..."
    ;;
esac
exit 0
STUB
printf '#!/bin/sh\nexit 1\n' > "$stubs/dpkg-checkbuilddeps"
printf '#!/bin/sh\nexec "$@"\n' > "$stubs/sudo"
chmod +x "$stubs"/*

run() { # LOCKED_UPDATES UPDATE_FAILS TIMEOUT: runs install-deps build, prints its output
  rm -f "$stubs/calls" "$stubs/update-count"
  env PATH="$stubs:/usr/bin:/bin" STUBS="$stubs" LOCKED_UPDATES="$1" UPDATE_FAILS="$2" \
    TOVRELIN_APT_LOCK_TIMEOUT="$3" TOVRELIN_APT_LOCK_POLL=0.1 "$scripts/install-deps" build 2>&1
}
fail() { echo "FAIL: $*" >&2; exit 1; }

# Locked twice, then free: it waits, says so once, then installs with dpkg's lock timeout.
output=$(run 2 no 60) || fail "a lock that is let go ended the set-up: $output"
[ "$(grep -c "waiting up to 60 s" <<< "$output")" -eq 1 ] || fail "the wait is not said once: $output"
grep -q "It is held by process 3008" <<< "$output" || fail "whom it waits for is not said: $output"
[ "$(cat "$stubs/update-count")" -eq 3 ] || fail "update tried $(cat "$stubs/update-count") times, expected 3"
grep -q "^apt-get -o DPkg::Lock::Timeout=60 build-dep " "$stubs/calls" || fail "build-dep without the lock timeout: $(cat "$stubs/calls")"

# Nothing locked: no word about waiting.
output=$(run 0 no 60) || fail "an unlocked update failed: $output"
! grep -q "waiting" <<< "$output" || fail "said it waits with nothing locked: $output"

# Still locked at the limit: fails with apt's own words, and installs nothing.
if output=$(run 1000 no 1); then fail "a lock held past the limit passed"; fi
grep -q "Could not get lock" <<< "$output" || fail "the lock's holder is not reported: $output"
! grep -q "build-dep" "$stubs/calls" || fail "installed although the lists were never read"

# Another failure of update is not waited on.
if output=$(run 0 yes 60); then fail "a failing update passed"; fi
[ "$(cat "$stubs/update-count")" -eq 1 ] || fail "a failure that is not the lock was tried again"
echo "install-deps waits for the package lock"
