#!/usr/bin/env bash
# scripts/install-deps leaves the machine as its user has it: apt may remove nothing, the services
# the new packages enable are switched off again (system and user ones apart) and none may start
# while they install, and an openssh-server that came in for us is marked as installed
# automatically, with the SSH server it brings left off, and both are said.
# apt-get, dpkg-query, systemctl, apt-mark and sudo are stand-ins on PATH; the machine's
# /etc/systemd and /usr/sbin/policy-rc.d live under a folder of the test (TOVRELIN_INSTALL_ROOT).
# The stand-in apt-get does what a package's scripts do: it makes the enabling links of a new
# package's units and asks policy-rc.d before it would start one.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs=$work/bin
mkdir -p "$stubs"

cat > "$stubs/apt-get" << 'STUB'
#!/bin/bash
echo "apt-get $*" >> "$WORK/calls"
case " $* " in
  *" update "*) exit 0 ;;
  *" -s "*)
    for package in $CONFLICTING; do echo "Remv $package [1.0]"; done
    exit 0
    ;;
  *" install "*)
    if [ -n "$CONFLICTING" ]; then
      echo "E: Packages need to be removed but remove is disabled." >&2
      exit 100
    fi
    [[ " $* " == *" --no-remove "* ]] || { echo "installed without --no-remove" >> "$WORK/faults"; }
    for package in "$@"; do
      case "$package" in -* | install) continue ;; esac
      touch "$WORK/installed/$package"
      # The units the package enables, as its postinst would: "scope:link:target" lines.
      while IFS=: read -r scope link target; do
        mkdir -p "$(dirname "$ROOT/etc/systemd/$scope/$link")"
        ln -sf "$target" "$ROOT/etc/systemd/$scope/$link"
        if [ "$scope" = system ]; then
          policy="$ROOT/usr/sbin/policy-rc.d"
          if [ -x "$policy" ] && { "$policy" "${target##*/}" start; [ $? -eq 101 ]; }; then
            echo "refused ${target##*/}" >> "$WORK/starts"
          else
            echo "started ${target##*/}" >> "$WORK/starts"
          fi
        fi
      done < <(grep "^$package " "$WORK/units" 2> /dev/null | cut -d' ' -f2)
    done
    ;;
esac
exit 0
STUB
cat > "$stubs/dpkg-query" << 'STUB'
#!/bin/sh
package=$(eval echo "\${$#}")
[ -e "$WORK/installed/$package" ] && printf installed && exit 0
exit 1
STUB
cat > "$stubs/systemctl" << 'STUB'
#!/bin/sh
echo "systemctl $*" >> "$WORK/calls"
[ "$1" = --quiet ] && shift
scope=system
[ "$1" = --global ] && scope=user && shift
[ "$1" = disable ] || exit 1
find "$ROOT/etc/systemd/$scope" -type l | while read -r link; do
  target=$(readlink "$link")
  if [ "${link##*/}" = "$2" ] || [ "${target##*/}" = "$2" ]; then rm -f "$link"; fi
done
exit 0
STUB
printf '#!/bin/sh\necho "apt-mark $*" >> "$WORK/calls"\n' > "$stubs/apt-mark"
printf '#!/bin/sh\nexit 0\n' > "$stubs/dpkg-checkbuilddeps"
printf '#!/bin/sh\nexec "$@"\n' > "$stubs/sudo"
chmod +x "$stubs"/*

# A machine: every package of the run list installed but those named; cron enabled at boot and
# a user's sound server at login, before.
machine() { # MISSING_PACKAGES...
  rm -rf "$work/root" "$work/installed" "$work/calls" "$work/starts" "$work/faults"
  mkdir -p "$work/root/etc/systemd/system/multi-user.target.wants" "$work/root/etc/systemd/user/sockets.target.wants" \
    "$work/root/usr/sbin" "$work/installed"
  ln -s /lib/systemd/system/cron.service "$work/root/etc/systemd/system/multi-user.target.wants/cron.service"
  ln -s /usr/lib/systemd/user/pipewire.socket "$work/root/etc/systemd/user/sockets.target.wants/pipewire.socket"
  local package
  for package in $(sed -n '/^Package: tovrelin$/,$p' "$scripts/../debian/control" | grep -o '^ [a-z0-9][a-z0-9.+-]*' | tr -d ' ') \
    openssh-server tmux zsh xdg-utils xdg-desktop-portal fonts-noto-cjk; do
    touch "$work/installed/$package"
  done
  for package in "$@"; do rm -f "$work/installed/$package"; done
}
cat > "$work/units" << 'UNITS'
openssh-server system:multi-user.target.wants/ssh.service:/lib/systemd/system/ssh.service
openssh-server system:sshd.service:/lib/systemd/system/ssh.service
tmux user:default.target.wants/tmux-helper.service:/usr/lib/systemd/user/tmux-helper.service
UNITS
run() { # MODE: runs install-deps, prints its output
  env PATH="$stubs:/usr/bin:/bin" WORK="$work" ROOT="$work/root" CONFLICTING="${CONFLICTING:-}" \
    TOVRELIN_INSTALL_ROOT="$work/root" "$scripts/install-deps" "$1" 2>&1
}
fail() { echo "FAIL: $*" >&2; exit 1; }
links() { find "$work/root/etc/systemd" -type l | sed "s|$work/root||" | sort; }

# The SSH server comes in for us, with a user service beside it: neither starts nor stays enabled,
# and what was enabled before stays so.
machine openssh-server tmux
output=$(run run) || fail "the set-up failed: $output"
[ ! -e "$work/faults" ] || fail "$(cat "$work/faults")"
grep -qx "refused ssh.service" "$work/starts" || fail "the SSH server started while it was installed: $(cat "$work/starts")"
[ "$(links)" = "$(printf '%s\n' /etc/systemd/system/multi-user.target.wants/cron.service \
  /etc/systemd/user/sockets.target.wants/pipewire.socket)" ] || fail "enabled afterwards: $(links)"
grep -qx "systemctl --quiet disable ssh.service" "$work/calls" || fail "ssh.service not disabled: $(cat "$work/calls")"
grep -qx "systemctl --quiet --global disable tmux-helper.service" "$work/calls" || fail "the user service not disabled as one: $(cat "$work/calls")"
grep -qx "apt-mark auto openssh-server" "$work/calls" || fail "openssh-server stays marked manual: $(cat "$work/calls")"
grep -q "SSH server it brings (port 22) is left off" <<< "$output" || fail "what was done to the SSH server is not said: $output"
grep -q "at boot: ssh.service$" <<< "$output" || fail "the services left off are not named: $output"
grep -q "at every login: tmux-helper.service$" <<< "$output" || fail "the user services left off are not named: $output"
[ ! -e "$work/root/usr/sbin/policy-rc.d" ] || fail "the start policy stayed behind"

# The SSH server was there before: install-deps leaves its state and its mark alone.
machine tmux
ln -s /lib/systemd/system/ssh.service "$work/root/etc/systemd/system/multi-user.target.wants/ssh.service"
output=$(run run) || fail "the set-up failed: $output"
! grep -q "ssh" "$work/calls" || fail "touched an SSH server that was there: $(cat "$work/calls")"
! grep -q "SSH server" <<< "$output" || fail "spoke of an SSH server that was there: $output"
[ -L "$work/root/etc/systemd/system/multi-user.target.wants/ssh.service" ] || fail "disabled the administrator's SSH server"

# The machine's own policy-rc.d is its administrator's: used as it is and left in place.
machine openssh-server
printf '#!/bin/sh\nexit 0\n' > "$work/root/usr/sbin/policy-rc.d"
chmod +x "$work/root/usr/sbin/policy-rc.d"
run run > /dev/null || fail "the set-up failed"
[ "$(cat "$work/root/usr/sbin/policy-rc.d")" = "$(printf '#!/bin/sh\nexit 0')" ] || fail "the machine's policy-rc.d was changed"

# One left behind by a killed run (its process gone) refuses nothing, and is replaced and removed.
machine openssh-server
printf "#!/bin/sh\n# written by Tovrelin's scripts/install-deps while it installs packages (process 999999999)\n[ -d /proc/999999999 ] && exit 101\nexit 0\n" > "$work/root/usr/sbin/policy-rc.d"
chmod +x "$work/root/usr/sbin/policy-rc.d"
"$work/root/usr/sbin/policy-rc.d" ssh.service start || fail "a stale policy of a gone run refuses starts"
run run > /dev/null || fail "the set-up failed"
grep -qx "refused ssh.service" "$work/starts" || fail "a stale policy was not replaced: $(cat "$work/starts")"
[ ! -e "$work/root/usr/sbin/policy-rc.d" ] || fail "the stale policy stayed behind"

# A package that conflicts with one of the machine's: apt is not allowed to remove it, and the
# set-up fails naming what would have gone.
machine tmux
if output=$(CONFLICTING="pipewire-audio pipewire-alsa" run run); then fail "a set-up that needs removals passed"; fi
grep -q "would remove pipewire-audio pipewire-alsa from this machine" <<< "$output" || fail "the removals are not named: $output"
[ ! -e "$work/root/usr/sbin/policy-rc.d" ] || fail "the start policy stayed behind after a failure"
echo "install-deps leaves the machine's services and packages as they were"
