#!/usr/bin/env bash
# Runs one hostile-load scenario (see README.md): builds the load tool, then runs scenarios.py in a private
# network namespace with its own loopback, so port 8080 and the TCP queues belong to the run alone.
# Usage: bench/hostile/run.sh SCENARIO [options]   (scenarios.py --help lists both)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

case " $* " in
  *" -h "* | *" --help "*) exec python3 "$here/scenarios.py" "$@" ;;
esac

mkdir -p "$here/build"
if [ ! -x "$here/build/hostile" ] || [ "$here/hostile.c" -nt "$here/build/hostile" ]; then
  cc -O2 -Wall -Wextra -o "$here/build/hostile" "$here/hostile.c"
fi
# The parse-nothing calibration server (`--server bench/hostile/build/calibrate`): what the kernel's loopback
# path costs on its own.
if [ ! -x "$here/build/calibrate" ] || [ "$here/../calibrate.c" -nt "$here/build/calibrate" ]; then
  cc -O2 -Wall -Wextra -o "$here/build/calibrate" "$here/../calibrate.c"
fi

if [ -z "${HOSTILE_IN_NETNS:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec env HOSTILE_IN_NETNS=1 unshare --net -- "$0" "$@"
  fi
  exec env HOSTILE_IN_NETNS=1 unshare --user --map-root-user --net -- "$0" "$@"
fi
ip link set lo up
# A namespace starts with default queues: room for thousands of connections opening at once, and client
# ports that stay clear of 8080.
sysctl -qw net.core.somaxconn=65535 2>/dev/null || true
sysctl -qw net.ipv4.tcp_max_syn_backlog=65535 2>/dev/null || true
sysctl -qw net.ipv4.ip_local_port_range="10000 65000" 2>/dev/null || true
# Raise the open-files limit to the hard limit for the server and the tools alike.
ulimit -n "$(ulimit -Hn)"
exec python3 "$here/scenarios.py" "$@"
