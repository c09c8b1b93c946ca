#!/usr/bin/env bash
# Deployment check: the release and static builds every later check uses.
# Runs alone: scripts/deploy/builds.sh --release-dir DIR --static-dir DIR
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
partStart builds "--release-dir DIR --static-dir DIR" "$@"
set -- "${partArgs[@]}"
releaseDir="" staticDir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --release-dir) releaseDir=$(readlink -m "$2"); shift 2 ;;
    --static-dir) staticDir=$(readlink -m "$2"); shift 2 ;;
    *) partUsageError ;;
  esac
done
[ -n "$releaseDir" ] && [ -n "$staticDir" ] || partUsageError

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# build DIR STATIC(ON|OFF): configures when needed and builds; logs under $work.
build() {
  local dir=$1 static=$2 log
  log=$work/build-$(basename "$1").log
  local args=(-DCMAKE_BUILD_TYPE=Release -DTARNWELL_STATIC="$static")
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$dir" "${args[@]}" >"$log" 2>&1 || return 1
  else
    cmake -S "$repo" -B "$dir" "${generator[@]}" "${args[@]}" -DTARNWELL_TESTS=OFF >"$log" 2>&1 || return 1
  fi
  cmake --build "$dir" >>"$log" 2>&1
}

section "builds"
if build "$releaseDir" OFF; then
  record PASS "release build" "$releaseDir"
else
  record FAIL "release build" "see the tail below"; tail -20 "$work/build-$(basename "$releaseDir").log"
fi
if build "$staticDir" ON; then
  record PASS "static build" "$staticDir"
else
  record FAIL "static build" "see the tail below"; tail -20 "$work/build-$(basename "$staticDir").log"
fi

