#!/usr/bin/env bash
# Runs a command in a private network namespace with loopback up, so a test can own port 8080
# without colliding with anything else on the machine. Where namespaces are unavailable it runs
# the command directly and says so; CTest then serialises those tests through a resource lock.
set -euo pipefail
if [ -z "${TARNWELL_IN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env TARNWELL_IN_NETNS=1 unshare -n -- "$0" "$@"
fi
if [ -n "${TARNWELL_IN_NETNS:-}" ]; then
  ip link set lo up
fi
exec "$@"
