#!/usr/bin/env bash
# Deployment check: the stripped release install (cmake --install), its installed binaries, and
# scripts/uninstall.sh taking back exactly that install after cpack has run in the same build folder.
# Runs alone: scripts/deploy/install.sh --release-dir DIR [--prefix DIR]
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
partStart install "--release-dir DIR [--prefix DIR]" "$@"
set -- "${partArgs[@]}"
releaseDir="" prefix=""
while [ $# -gt 0 ]; do
  case "$1" in
    --release-dir) releaseDir=$(readlink -m "$2"); shift 2 ;;
    --prefix) prefix=$(readlink -m "$2"); shift 2 ;;
    *) partUsageError ;;
  esac
done
[ -n "$releaseDir" ] || partUsageError
prefix=${prefix:-$work/prefix}
needServerTools

section "install (cmake --install of the release build)"
if [ -x "$releaseDir/tarnwell" ]; then
  if cmake --install "$releaseDir" --prefix "$prefix" >"$work/install.log" 2>&1; then
    problems=()
    buildType=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$releaseDir/CMakeCache.txt")
    releaseFlags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$releaseDir/CMakeCache.txt")
    [ "$buildType" = Release ] || problems+=("build type is '$buildType'")
    [[ "$releaseFlags" == *-O[23s]* ]] || problems+=("release flags '$releaseFlags' do not optimise")
    for program in tarnwell tarnwell-scale; do
      bin=$prefix/bin/$program
      if [ ! -f "$bin" ] || [ -L "$bin" ] || ! readelf -h "$bin" >/dev/null 2>&1; then
        problems+=("bin/$program is missing or not an ELF executable")
      elif ! isStripped "$bin"; then
        problems+=("bin/$program is not stripped")
      fi
    done
    for file in share/man/man8/tarnwell.8.gz share/man/man8/tarnwell-scale.8.gz lib/systemd/system/tarnwell.service; do
      [ -f "$prefix/$file" ] || problems+=("$file is missing")
    done
    grep -qx "ExecStart=$prefix/bin/tarnwell" "$prefix/lib/systemd/system/tarnwell.service" 2>/dev/null ||
      problems+=("installed unit does not start $prefix/bin/tarnwell")
    if [ ${#problems[@]} -eq 0 ]; then
      strippedSize=$(sizeOf "$prefix/bin/tarnwell")
      unstrippedSize=$(sizeOf "$releaseDir/tarnwell")
      size "release binary, stripped: $strippedSize bytes ($(human "$strippedSize")); unstripped in the build tree: $unstrippedSize bytes"
      record PASS "install" "bin/tarnwell, bin/tarnwell-scale stripped ($buildType, ${releaseFlags}); man8 pages; unit with ExecStart under the prefix"
    else
      record FAIL "install" "$(IFS=';'; echo "${problems[*]}")"
    fi
  else
    record FAIL "install" "cmake --install failed: $(tail -3 "$work/install.log" | tr '\n' ' ')"
  fi
else
  record SKIP "install" "no release build in $releaseDir"
fi

section "run the installed release binaries"
if [ ! -x "$prefix/bin/tarnwell" ]; then
  record SKIP "run installed" "no installed release binary"
elif [ -n "$runSkipReason" ]; then
  record SKIP "run installed" "$runSkipReason"
else
  for program in tarnwell tarnwell-scale; do
    if out=$(serveOnce --busy-check --log "$work/run-$program.log" -- "$prefix/bin/$program"); then
      record PASS "run $program" "$out"
    else
      record FAIL "run $program" "$out"
    fi
  done
fi

# The way back from an install under a prefix: scripts/uninstall.sh removes the files that install
# wrote and nothing else, even after cpack in the same build folder has rewritten
# install_manifest.txt with the package's list. A file of someone else's beside them must stay.
section "uninstall (scripts/uninstall.sh)"
if [ ! -x "$prefix/bin/tarnwell" ]; then
  record SKIP "uninstall" "nothing installed under $prefix"
else
  problems=()
  foreign=$prefix/bin/not-tarnwell
  echo "another program's file" >"$foreign"
  if command -v dpkg-deb >/dev/null; then
    (cd "$releaseDir" && cpack -G DEB >"$work/uninstall-cpack.log" 2>&1) ||
      problems+=("cpack failed: $(tail -2 "$work/uninstall-cpack.log" | tr '\n' ' ')")
    rm -f "$releaseDir"/tarnwell_*.deb
    grep -q '^/usr/' "$releaseDir/install_manifest.txt" 2>/dev/null ||
      problems+=("cpack did not leave its own list in install_manifest.txt, so this proves less than it should")
  fi
  if ! "$repo/scripts/uninstall.sh" "$releaseDir" "$prefix" >"$work/uninstall.log" 2>&1; then
    problems+=("scripts/uninstall.sh failed: $(tail -2 "$work/uninstall.log" | tr '\n' ' ')")
  fi
  left=$(find "$prefix" -type f ! -path "$foreign" | sed "s#^$prefix/##" | tr '\n' ' ')
  [ -z "$left" ] || problems+=("left behind: $left")
  [ -f "$foreign" ] || problems+=("it removed a file the install did not write")
  if [ ${#problems[@]} -eq 0 ]; then
    record PASS "uninstall" "$(tail -1 "$work/uninstall.log"); another file in bin/ kept; install_manifest.txt from cpack not read"
  else
    record FAIL "uninstall" "$(IFS=';'; echo "${problems[*]}")"
  fi
  rm -f "$foreign"
fi
