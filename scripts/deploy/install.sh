# Deployment check: the stripped release install (cmake --install) and its installed binaries.
# Sourced by scripts/check-deploy.sh, which holds the options, the bookkeeping and the summary.
# ---------------------------------------------------------------------------------------------
section "install (cmake --install of the release build)"
prefix=$work/prefix
if [ "$releaseBuilt" = 1 ]; then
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
      sizes+=("release binary, stripped: $strippedSize bytes ($(human "$strippedSize")); unstripped in the build tree: $unstrippedSize bytes")
      record PASS "install" "bin/tarnwell, bin/tarnwell-scale stripped ($buildType, ${releaseFlags}); man8 pages; unit with ExecStart under the prefix"
    else
      record FAIL "install" "$(IFS=';'; echo "${problems[*]}")"
    fi
  else
    record FAIL "install" "cmake --install failed: $(tail -3 "$work/install.log" | tr '\n' ' ')"
  fi
else
  record SKIP "install" "no release build"
fi

section "run the installed release binaries"
if [ "$releaseBuilt" != 1 ] || [ ! -x "$prefix/bin/tarnwell" ]; then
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
