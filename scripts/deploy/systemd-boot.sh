#!/usr/bin/env bash
# Deployment check: the packaged unit under a real systemd: PID 1 of a container booted from a
# debootstrapped Debian root (kept in DIR, about 260 MB, fetched once) with no network, the package
# installed there with dpkg; start, answer, sandbox, stop, restart on a crash, purge while running.
# Runs alone: scripts/deploy/systemd-boot.sh --deb FILE --sysroot DIR
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
partStart systemd-boot "--deb FILE --sysroot DIR" "$@"
set -- "${partArgs[@]}"
deb="" sysroot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --deb) deb=$(readlink -m "$2"); shift 2 ;;
    --sysroot) sysroot=$(readlink -m "$2"); shift 2 ;;
    *) partUsageError ;;
  esac
done
[ -n "$sysroot" ] || partUsageError

section "systemd boot (the packaged unit under systemd)"
bootName=tarnwell-systemd-$$
if [ ! -f "$deb" ]; then
  record SKIP "unit under systemd" "no package at ${deb:-(none given)}"
elif ! podmanProbe; then
  record SKIP "unit under systemd" "needs podman: $podmanReason"
elif [ ! -x "$sysroot/sbin/init" ] && ! needTool debootstrap debootstrap; then
  record SKIP "unit under systemd" "$(toolMissing debootstrap)"
elif [ ! -x "$sysroot/sbin/init" ] &&
     ! { say "debootstrap into $sysroot (once)";
         timeout 1200 debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl,procps \
           "$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")" "$sysroot" >"$work/debootstrap.log" 2>&1; }; then
  record FAIL "unit under systemd" "debootstrap failed: $(tail -2 "$work/debootstrap.log" | tr '\n' ' ')"
  rm -rf "$sysroot"
else
  cp "$deb" "$sysroot/root/tarnwell.deb"
  booted=0
  for runtime in "" runc; do
    cmd=(podman)
    if [ -n "$runtime" ]; then
      command -v "$runtime" >/dev/null || continue
      cmd+=(--runtime "$runtime")
    fi
    podman rm -f "$bootName" >/dev/null 2>&1
    "${cmd[@]}" run -d --name "$bootName" --systemd=always --network none \
      --ulimit nofile=4096:4096 --ulimit nproc=4096:4096 --rootfs "$sysroot" /sbin/init \
      >"$work/boot.log" 2>&1 || continue
    atExit 'podman rm -f "$bootName" >/dev/null 2>&1' 
    for ((i = 0; i < 300; ++i)); do
      state=$(podman exec "$bootName" systemctl is-system-running 2>/dev/null)
      case "$state" in running | degraded) booted=1; break ;; esac
      sleep 0.1
    done
    [ "$booted" = 1 ] && break
  done
  if [ "$booted" != 1 ]; then
    record SKIP "unit under systemd" "systemd did not boot in a container here: $(tail -1 "$work/boot.log")"
  else
    # Runs inside the booted container; prints one "problem: ..." line per fault and a summary.
    out=$(podman exec -i "$bootName" bash -s <"$repo/scripts/deploy/systemd-boot-inside.sh" 2>&1)
    if grep -q '^problem: ' <<<"$out"; then
      record FAIL "unit under systemd" "$(grep '^problem: ' <<<"$out" | sed 's/^problem: //' | paste -sd ';')"
    else
      record PASS "unit under systemd" "$(tail -1 <<<"$out")"
    fi
  fi
  podman rm -f "$bootName" >/dev/null 2>&1
  rm -f "$sysroot/root/tarnwell.deb"
fi
