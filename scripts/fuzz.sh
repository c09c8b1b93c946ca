#!/usr/bin/env bash
# Builds the libFuzzer targets under ASan+UBSan and runs them.
#   scripts/fuzz.sh smoke [SECONDS]      each target for SECONDS (default 60); fails on any crash
#   scripts/fuzz.sh campaign [MINUTES]   each target for MINUTES (default 30), one after the other,
#                                        restarted after a crash; prints a summary and fails if any
#   scripts/fuzz.sh replay               runs the seeds and saved reproducers once
# Corpus growth and crash inputs stay in the build directory (git-ignored); the seeds under
# tests/fuzz/corpus and the reproducers under tests/fuzz/regressions are only read.
# The connection fuzzer runs twice: on the engine the machine offers (io_uring on a recent kernel)
# and as connection_fuzz@epoll, with io_uring refused from outside by seccomp-deny.
# Environment: TARNWELL_FUZZ_BUILD (build directory, default build-fuzz), FUZZ_TARGETS (which runs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWELL_FUZZ_BUILD:-$root/build-fuzz}
read -r -a targets <<<"${FUZZ_TARGETS:-request_parser_fuzz connection_fuzz connection_fuzz@epoll}"
# Longer inputs cost time per run without reaching new states in either target.
max_len=65536

usage() {
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

build_targets() {
  if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTARNWELL_FUZZ=ON -DTARNWELL_TESTS=OFF \
      -DTARNWELL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  # TARNWELL_WERROR=ON in the environment (scripts/check sets it) makes a warning fail the build.
  cmake -S "$root" -B "$build" -DTARNWELL_WERROR="${TARNWELL_WERROR:-OFF}" >/dev/null
  local names=() run
  for run in "${targets[@]}"; do names+=("${run%@*}"); done
  if ! cmake --build "$build" --target "${names[@]}" >"$build/fuzz-build.log" 2>&1; then
    echo "fuzz targets: build failed; $build/fuzz-build.log:" >&2
    grep -E 'error|warning' "$build/fuzz-build.log" | head -n 20 >&2
    return 1
  fi
  cc -O2 -o "$build/seccomp-deny" "$root/tests/tools/seccomp_deny.c"
}

# What starts a run: its fuzzer binary, behind the filter that refuses io_uring for an @epoll run.
command_of() {
  local run=$1
  [[ "$run" == *@epoll ]] && printf '%s\n' "$build/seccomp-deny" io_uring_setup --
  printf '%s\n' "$build/tests/fuzz/${run%@*}"
}

# The kept inputs of a target: its seeds, and its reproducers when there are any.
kept_inputs() {
  local target=${1%@*}
  echo "$root/tests/fuzz/corpus/$target"
  if compgen -G "$root/tests/fuzz/regressions/$target/*" >/dev/null; then
    echo "$root/tests/fuzz/regressions/$target"
  fi
}

replay() {
  local target=$1
  mapfile -t inputs < <(kept_inputs "$target")
  mapfile -t command < <(command_of "$target")
  if ! "${command[@]}" -runs=0 -timeout=10 "${inputs[@]}" >"$build/fuzz-logs/$target.replay.log" 2>&1; then
    echo "$target: a kept input fails; see $build/fuzz-logs/$target.replay.log" >&2
    tail -n 30 "$build/fuzz-logs/$target.replay.log" >&2
    return 1
  fi
  echo "$target: kept inputs pass"
}

# Runs one target for a number of seconds; new corpus entries go to the build directory only.
# Returns libFuzzer's status: non-zero after a crash, a sanitizer report, a timeout or running out of memory.
fuzz_for() {
  local target=$1 seconds=$2 log=$3
  local corpus=$build/fuzz-corpus/$target artifacts=$build/fuzz-artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  mapfile -t inputs < <(kept_inputs "$target")
  mapfile -t command < <(command_of "$target")
  nice -n 10 "${command[@]}" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${inputs[@]}" >"$log" 2>&1
}

# Figures from a libFuzzer log: executions, and coverage from its last status line.
executions() { grep -a '^stat::number_of_executed_units:' "$1" | tail -n 1 | tr -dc '0-9'; }
last_status() { grep -aE '^#[0-9]+' "$1" | tail -n 1; }
field() { sed -n "s/.* $2: \([0-9a-zA-Z/]*\).*/\1/p" <<<"$1"; }

smoke() {
  local seconds=${1:-60} failed=0
  for target in "${targets[@]}"; do
    replay "$target" || { failed=1; continue; }
    local log=$build/fuzz-logs/$target.smoke.log
    if fuzz_for "$target" "$seconds" "$log"; then
      local status
      status=$(last_status "$log")
      echo "$target: ${seconds}s, $(executions "$log") executions, cov $(field "$status" cov) ft $(field "$status" ft), no crash"
    else
      echo "$target: FAILED after fuzzing; log $log" >&2
      grep -aE 'ERROR|invariant failed|SUMMARY|Test unit written' "$log" | head -n 20 >&2 || tail -n 40 "$log" >&2
      failed=1
    fi
  done
  return "$failed"
}

campaign() {
  local minutes=${1:-30} failed=0
  local summary=()
  for target in "${targets[@]}"; do
    replay "$target" || failed=1
    local deadline=$((SECONDS + minutes * 60)) runs=0 total=0 crashes=0 status="" log
    local artifacts=$build/fuzz-artifacts/$target
    mkdir -p "$artifacts" "$build/fuzz-corpus/$target"
    local before
    before=$(find "$artifacts" -type f | wc -l)
    # libFuzzer stops at the first fault: start it again for the rest of the time.
    while [ $((deadline - SECONDS)) -gt 5 ]; do
      runs=$((runs + 1))
      log=$build/fuzz-logs/$target.campaign.$runs.log
      if ! fuzz_for "$target" $((deadline - SECONDS)) "$log"; then
        crashes=$((crashes + 1))
        echo "$target: fault in run $runs:" >&2
        grep -aE 'ERROR|invariant failed|SUMMARY|Test unit written' "$log" | head -n 10 >&2 || true
      fi
      local n
      n=$(executions "$log")
      total=$((total + ${n:-0}))
      status=$(last_status "$log")
    done
    local corpus_files after
    corpus_files=$(find "$build/fuzz-corpus/$target" -type f | wc -l)
    after=$(find "$artifacts" -type f | wc -l)
    summary+=("$target: ${minutes} min, $total executions, cov $(field "$status" cov) ft $(field "$status" ft), corpus $corpus_files files, faults $crashes, new artifacts $((after - before)) in $artifacts")
    [ "$crashes" -eq 0 ] || failed=1
  done
  echo "== fuzz campaign summary"
  printf '%s\n' "${summary[@]}"
  return "$failed"
}

mode=${1:-}
[ -n "$mode" ] || usage
build_targets || exit 1
mkdir -p "$build/fuzz-logs"
case "$mode" in
  smoke) smoke "${2:-60}" ;;
  campaign) campaign "${2:-30}" ;;
  replay)
    failed=0
    for target in "${targets[@]}"; do replay "$target" || failed=1; done
    exit "$failed"
    ;;
  *) usage ;;
esac
