# Deployment check: the packaged unit under a real systemd in a container (--boot-systemd).
# Sourced by scripts/check-deploy.sh, which holds the options, the bookkeeping and the summary.
# ---------------------------------------------------------------------------------------------
# The packaged unit under a real systemd: PID 1 of a container booted from a debootstrapped
# Debian root with no network, the package installed there with dpkg.
if [ "$bootSystemd" = 1 ]; then
  section "systemd boot (the packaged unit under systemd)"
  bootName=tarnwell-systemd-$$
  if [ -z "$deb" ]; then
    record SKIP "unit under systemd" "no package built"
  elif [ "${containerEngine[0]:-}" != podman ]; then
    record SKIP "unit under systemd" "needs podman, which is not working here"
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
      containerName=$bootName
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
    containerName=""
    rm -f "$sysroot/root/tarnwell.deb"
  fi
fi
