#!/usr/bin/env bash
# One-time set-up for bench/run.sh: installs the peer servers (nginx, HAProxy), the load tools and
# valgrind from the distro's packages. Running it again changes nothing. The distro's nginx and
# HAProxy services are kept from starting: run.sh starts its own peers in the foreground, inside a
# private network namespace.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: needs root to install packages (run: sudo bench/setup.sh)" >&2
  exit 1
fi

# Package -> what run.sh uses it for.
packages=(
  nginx-light    # a peer: `return 200;`
  haproxy        # a peer: `http-request return status 200`
  wrk            # cross-check load generator
  apache2-utils  # ab, the HTTP/1.0 scenario
  valgrind       # callgrind, instructions per request
  gcc libc6-dev  # builds load.c and calibrate.c
  util-linux     # taskset, unshare
  iproute2       # ip (loopback up inside the namespace)
  procps         # sysctl
)
command -v python3 >/dev/null || packages+=(python3)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  # A policy-rc.d that answers 101 tells the packages' install scripts not to start services.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  echo "setup.sh: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup.sh: all packages present"
fi

# Keep the services from starting at boot, whichever init the machine has.
for service in nginx haproxy; do
  if [ -d /run/systemd/system ]; then
    systemctl disable --now "$service.service" >/dev/null 2>&1 || true
  elif [ -x "/etc/init.d/$service" ] && command -v update-rc.d >/dev/null; then
    update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
done
if [ -s /run/nginx.pid ] && kill -0 "$(cat /run/nginx.pid)" 2>/dev/null; then
  echo "setup.sh: note: a system nginx is running (pid $(cat /run/nginx.pid)); run.sh does not need" \
    "it stopped, it uses its own network namespace" >&2
fi

for tool in nginx haproxy wrk ab valgrind callgrind_control cc taskset unshare ip python3; do
  command -v "$tool" >/dev/null || { echo "setup.sh: $tool still missing" >&2; exit 1; }
done
echo "setup.sh: ready ($(nginx -v 2>&1), $(haproxy -v 2>&1 | head -1 | cut -d" " -f1-3), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), $(valgrind --version))"
