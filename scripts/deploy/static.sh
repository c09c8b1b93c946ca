#!/usr/bin/env bash
# Deployment check: the static binary alone in an empty root.
# Runs alone: scripts/deploy/static.sh --static-dir DIR
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
partStart static "--static-dir DIR" "$@"
set -- "${partArgs[@]}"
staticDir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --static-dir) staticDir=$(readlink -m "$2"); shift 2 ;;
    *) partUsageError ;;
  esac
done
[ -n "$staticDir" ] || partUsageError
needServerTools

section "static binary in an empty root"
if [ ! -x "$staticDir/tarnwell" ]; then
  record SKIP "static binary" "no static build in $staticDir"
else
  problems=()
  for program in tarnwell tarnwell-scale; do
    isStatic "$staticDir/$program" || problems+=("$program has a program interpreter or needs shared libraries")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    staticSize=$(sizeOf "$staticDir/tarnwell")
    size "static binary, stripped: $staticSize bytes ($(human "$staticSize"))"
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
