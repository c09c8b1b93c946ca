# Deployment check: the static binary alone in an empty root.
# Sourced by scripts/check-deploy.sh, which holds the options, the bookkeeping and the summary.
# ---------------------------------------------------------------------------------------------
section "static binary in an empty root"
if [ "$staticBuilt" != 1 ]; then
  record SKIP "static binary" "no static build"
else
  problems=()
  for program in tarnwell tarnwell-scale; do
    isStatic "$staticDir/$program" || problems+=("$program has a program interpreter or needs shared libraries")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    staticSize=$(sizeOf "$staticDir/tarnwell")
    sizes+=("static binary, stripped: $staticSize bytes ($(human "$staticSize"))")
    record PASS "static link" "no interpreter and no NEEDED entries in tarnwell and tarnwell-scale ($(file -b "$staticDir/tarnwell" 2>/dev/null | cut -d, -f1-4))"
    if [ -n "$runSkipReason" ]; then
      record SKIP "static in chroot" "$runSkipReason"
    elif [ "$canMountns" != 1 ]; then
      why="cannot create a mount namespace here (unshare -m)"
      mountpoint -q / 2>/dev/null ||
        why="/ is not a mount point here (a plain chroot), so unshare -m cannot make a private mount tree"
      record SKIP "static in chroot" "$why"
    elif out=$(serveOnce --root "$work/root" --log "$work/chroot.log" -- "$staticDir/tarnwell"); then
      record PASS "static in chroot" "$out"
    else
      record FAIL "static in chroot" "$out"
    fi
  else
    record FAIL "static link" "$(IFS=';'; echo "${problems[*]}")"
  fi
fi
