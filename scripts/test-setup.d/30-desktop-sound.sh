#!/usr/bin/env bash
# The desktop and sound tests start their own Xvfb (with -displayfd) and their own PipeWire with
# its PulseAudio server (null sink, private runtime folder and bus); nothing here starts or enables
# a service. What they need of the machine:
# - the X socket folder, sticky and world-writable, so a server started by any user can make its
#   socket there (only root may create it);
# - a machine id, which the PulseAudio client and server read to name their runtime state; a bare
#   container may have none.
set -euo pipefail

install -d -m 1777 /tmp/.X11-unix
chmod 1777 /tmp/.X11-unix

if [ ! -s /etc/machine-id ]; then
  tr -d '-' < /proc/sys/kernel/random/uuid > /etc/machine-id
  chmod 0444 /etc/machine-id
fi
