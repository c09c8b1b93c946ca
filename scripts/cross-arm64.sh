#!/usr/bin/env bash
# Cross-compiles tarnwell and tarnwell-scale for 64-bit Arm (static, Debian's aarch64 cross
# toolchain) and checks them under user-mode emulation: the unit tests through qemu-aarch64-static,
# then a black-box smoke of the emulated server in a private network namespace. GoogleTest for
# aarch64 is built from Debian's sources in /usr/src/googletest. Prints PASS/FAIL/SKIP per step with
# the reason; exits non-zero only when a step failed.
#   scripts/cross-arm64.sh [--build-dir DIR] [--no-tests]
# --no-tests builds the release programs only (no GoogleTest, no emulation).
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
dir=$repo/build-arm64
tests=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) dir=$(readlink -m "$2"); shift 2 ;;
    --no-tests) tests=0; shift ;;
    *) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
mkdir -p "$dir"
log=$dir/cross-arm64.log
: >"$log"
failed=0
say() { printf '%s: arm64 %s: %s\n' "$1" "$2" "$3"; [ "$1" = FAIL ] && failed=1; return 0; }

if ! command -v aarch64-linux-gnu-g++ >/dev/null; then
  say SKIP build "no aarch64-linux-gnu-g++ (Debian package g++-aarch64-linux-gnu); nothing for arm64 is built or run"
  exit 0
fi

# GoogleTest for the target, built once per build directory from the distribution's sources.
gtestArgs=()
if [ "$tests" = 1 ]; then
  gtestPrefix=$dir/googletest
  if [ -f "$gtestPrefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    gtestArgs=(-DGTest_DIR="$gtestPrefix/lib/cmake/GTest")
  elif [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
    say SKIP "unit tests" "no GoogleTest sources in /usr/src/googletest (Debian package googletest)"
  elif cmake -S /usr/src/googletest -B "$dir/googletest-build" -G Ninja --toolchain "$repo/cmake/aarch64-linux-gnu.cmake" \
         -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtestPrefix" >>"$log" 2>&1 &&
       cmake --build "$dir/googletest-build" -j "$jobs" >>"$log" 2>&1 &&
       cmake --install "$dir/googletest-build" >>"$log" 2>&1; then
    gtestArgs=(-DGTest_DIR="$gtestPrefix/lib/cmake/GTest")
  else
    say FAIL "googletest" "building GoogleTest for aarch64 failed; see $log"
  fi
fi

testsOption=OFF
[ ${#gtestArgs[@]} -gt 0 ] && testsOption=ON
# The programs and the unit test executables only: test tools made for the build machine (the
# seccomp launcher names x86-64 system calls) are neither needed nor buildable here.
targets=(tarnwell tarnwell-scale tarnwell_man)
if [ "$testsOption" = ON ]; then
  for source in "$repo"/tests/unit/*_test.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
if ! { cmake -S "$repo" -B "$dir" -G Ninja --toolchain "$repo/cmake/aarch64-linux-gnu.cmake" \
         -DCMAKE_BUILD_TYPE=Release -DTARNWELL_STATIC=ON -DTARNWELL_TESTS=$testsOption -DTARNWELL_WERROR="${TARNWELL_WERROR:-OFF}" \
         "${gtestArgs[@]}" >>"$log" 2>&1 &&
       cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >>"$log" 2>&1; }; then
  say FAIL build "cross build failed; the log's tail:"
  tail -20 "$log"
  exit 1
fi
kind=$(file -b "$dir/tarnwell" 2>/dev/null | cut -d, -f1-2,4)
if readelf -h "$dir/tarnwell" 2>/dev/null | grep -q 'Machine:.*AArch64' && ! readelf -lW "$dir/tarnwell" | grep -q INTERP; then
  say PASS build "static tarnwell and tarnwell-scale, $(stat -c %s "$dir/tarnwell") bytes each ($kind)"
else
  say FAIL build "$dir/tarnwell is not a static AArch64 executable: $kind"
  exit 1
fi
[ "$tests" = 1 ] || exit 0

# Emulation: qemu-aarch64-static runs the binaries directly, so no binfmt registration is needed.
if ! command -v qemu-aarch64-static >/dev/null; then
  say SKIP "unit tests" "no qemu-aarch64-static (Debian package qemu-user-static) to run aarch64 code"
  say SKIP smoke "no qemu-aarch64-static (Debian package qemu-user-static) to run aarch64 code"
  exit "$failed"
fi
# Some sandboxes stop the emulator itself (no personality changes, a seccomp filter): then both
# steps below are skipped with the emulator's own words instead of failing.
probeTest=$(ls "$dir"/tests/*_test 2>/dev/null | head -1)
if [ "$testsOption" = ON ] && [ -n "$probeTest" ] &&
   ! probe=$(qemu-aarch64-static -L /usr/aarch64-linux-gnu "$probeTest" --gtest_list_tests 2>&1 >/dev/null); then
  reason="qemu-aarch64-static cannot run aarch64 programs here: $(tail -1 <<<"$probe")"
  say SKIP "unit tests" "$reason"
  say SKIP smoke "$reason"
  exit "$failed"
fi

if [ "$testsOption" = ON ]; then
  # The test executables themselves only: a test that runs one program through another (a seccomp
  # launcher) would exec an aarch64 binary from inside the emulator, which needs binfmt.
  if ctest --test-dir "$dir" -R '^unit\.[a-z0-9_]+_test$' --output-on-failure -j "$jobs" >"$dir/ctest.log" 2>&1; then
    say PASS "unit tests" "$(grep -E 'tests passed' "$dir/ctest.log") (under qemu-aarch64-static)"
  else
    say FAIL "unit tests" "under qemu-aarch64-static:"
    grep -E 'Failed|\*\*\*|tests passed' "$dir/ctest.log" | head -20
  fi
fi

if ! unshare -n true 2>/dev/null; then
  say SKIP smoke "cannot create a network namespace here (unshare -n needs root)"
elif ! command -v python3 >/dev/null || ! command -v ip >/dev/null; then
  say SKIP smoke "needs python3 and ip (Debian packages python3, iproute2)"
elif out=$(python3 "$repo/scripts/wire-smoke.py" qemu-aarch64-static "$dir/tarnwell" 2>&1); then
  sed 's/^/  /' <<<"$out"
  say PASS smoke "tarnwell under qemu-aarch64-static in a private network namespace: $(tail -1 <<<"$out")"
else
  sed 's/^/  /' <<<"$out"
  say FAIL smoke "tarnwell under qemu-aarch64-static: $(tail -1 <<<"$out")"
fi
exit "$failed"
