#!/usr/bin/env bash
# Runs the benchmark (see bench/README.md): builds the load generator and the calibration server,
# then runs driver.py in a private network namespace with its own loopback, so port 8080 and the
# kernel's TCP counters belong to the benchmark alone. Options are driver.py's (--help).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

case " $* " in
  *" --report "* | *" -h "* | *" --help "*) exec python3 "$here/driver.py" "$@" ;;
esac

if [ -z "${BENCH_IN_NETNS:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec env BENCH_IN_NETNS=1 unshare --net -- "$0" "$@"
  fi
  # Unprivileged: a user namespace maps this user to root inside, which allows the network one.
  exec env BENCH_IN_NETNS=1 unshare --user --map-root-user --net -- "$0" "$@"
fi
ip link set lo up
# Client ports for the connection-per-request runs; the range stays clear of 8080.
sysctl -qw net.ipv4.ip_local_port_range="10000 65000" 2>/dev/null || true

mkdir -p "$here/build"
for tool in load calibrate; do
  if [ ! -x "$here/build/$tool" ] || [ "$here/$tool.c" -nt "$here/build/$tool" ]; then
    cc -O2 -Wall -Wextra -o "$here/build/$tool" "$here/$tool.c"
  fi
done
exec python3 "$here/driver.py" "$@"
