# Deployment check: the release and static builds every later check uses.
# Sourced by scripts/check-deploy.sh, which holds the options, the bookkeeping and the summary.
# ---------------------------------------------------------------------------------------------
# Builds.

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
releaseBuilt=0 staticBuilt=0
if build "$releaseDir" OFF; then
  releaseBuilt=1
  record PASS "release build" "$releaseDir"
else
  record FAIL "release build" "see the tail below"; tail -20 "$work/build-$(basename "$releaseDir").log"
fi
if build "$staticDir" ON; then
  staticBuilt=1
  record PASS "static build" "$staticDir"
else
  record FAIL "static build" "see the tail below"; tail -20 "$work/build-$(basename "$staticDir").log"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$releaseDir/CMakeCache.txt" 2>/dev/null)
version=${version:-0.0.0}

