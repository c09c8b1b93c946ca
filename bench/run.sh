#!/usr/bin/env bash
# Runs the benchmark (see bench/README.md): builds the load generators, the calibration servers and
# the seccomp filter that refuses io_uring (--no-uring), then runs driver.py in a private network namespace with its own loopback, so port 8080 and the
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
# The filter the container runtimes' default profiles amount to for the server: io_uring_setup refused.
if [ ! -x "$here/build/seccomp-deny" ] || [ "$here/../tests/tools/seccomp_deny.c" -nt "$here/build/seccomp-deny" ]; then
  cc -O2 -Wall -Wextra -o "$here/build/seccomp-deny" "$here/../tests/tools/seccomp_deny.c"
fi
# The calibration servers limit and uring_limit and the io_uring client come from the shared
# harness: compiled from there, by path, into bench/build/ (nothing of it is copied into the repo).
shared="${BENCH_SHARED:-}"
if [ -n "$shared" ] && [ -d "$shared" ]; then
  for pair in limit:limit.c uring_limit:peers/uring_limit.c load_uring:load_uring.c; do
    tool="${pair%%:*}" src="$shared/${pair#*:}"
    if [ -f "$src" ] && { [ ! -x "$here/build/$tool" ] || [ "$src" -nt "$here/build/$tool" ]; }; then
      cc -O2 -Wall -pthread -o "$here/build/$tool" "$src" || echo "run.sh: could not build $tool from $src" >&2
    fi
  done
  export BENCH_SHARED="$shared"
else
  echo "run.sh: note: BENCH_SHARED names no folder with the shared harness (limit.c, peers/uring_limit.c, load_uring.c): targets limit and uring_limit and the -uc rows unavailable" >&2
fi
exec python3 "$here/driver.py" "$@"
