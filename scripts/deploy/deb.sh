#!/usr/bin/env bash
# Deployment check: the Debian package: built, installed, enabled, run and purged.
# Runs alone: scripts/deploy/deb.sh --release-dir DIR
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# The package stays in DIR (tarnwell_VERSION_ARCH.deb) for the checks after this one.
partStart deb "--release-dir DIR" "$@"
set -- "${partArgs[@]}"
releaseDir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --release-dir) releaseDir=$(readlink -m "$2"); shift 2 ;;
    *) partUsageError ;;
  esac
done
[ -n "$releaseDir" ] || partUsageError
needServerTools

section "Debian package (cpack -G DEB)"
deb=""
# cpack asks dpkg-shlibdeps for the dynamic build's Depends; the page check reads it with man.
needTool dpkg-shlibdeps dpkg-dev || true
needTool man man-db || true
if [ ! -x "$releaseDir/tarnwell" ]; then
  record SKIP "deb build" "no release build in $releaseDir"
elif ! command -v dpkg-deb >/dev/null; then
  record SKIP "deb build" "dpkg-deb is not installed"
elif ! (cd "$releaseDir" && rm -f tarnwell_*.deb && cpack -G DEB >"$work/cpack.log" 2>&1); then
  record FAIL "deb build" "$(tail -5 "$work/cpack.log" | tr '\n' ' ')"
else
  deb=$(ls "$releaseDir"/tarnwell_*.deb 2>/dev/null | head -1)
  contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
  problems=()
  for file in ./usr/bin/tarnwell ./usr/bin/tarnwell-scale ./usr/lib/systemd/system/tarnwell.service \
              ./usr/share/man/man8/tarnwell.8.gz ./usr/share/man/man8/tarnwell-scale.8.gz; do
    grep -qx -- "$file" <<<"$contents" || problems+=("no $file")
  done
  mkdir -p "$work/deb"
  dpkg-deb -x "$deb" "$work/deb"
  isStripped "$work/deb/usr/bin/tarnwell" || problems+=("usr/bin/tarnwell is not stripped")
  grep -qx "ExecStart=/usr/bin/tarnwell" "$work/deb/usr/lib/systemd/system/tarnwell.service" ||
    problems+=("packaged unit does not start /usr/bin/tarnwell")
  # The release build links dynamically: its package must name the libraries it needs.
  depends=$(dpkg-deb -f "$deb" Depends)
  if [ -z "$depends" ]; then
    why="dpkg-shlibdeps (Debian package dpkg-dev) is not installed"
    command -v dpkg-shlibdeps >/dev/null && why="see $work/cpack.log"
    problems+=("the dynamic package has an empty Depends ($why)")
  else
    named=" $(sed 's/ *([^)]*)//g; s/,/ /g; s/|/ /g' <<<"$depends") "
    for library in libc6 libstdc++6 libgcc-s1; do
      [[ "$named" == *" $library "* ]] || problems+=("Depends names no $library: $depends")
    done
  fi
  if ! command -v man >/dev/null; then
    problems+=("man is not installed (Debian package man-db), so the pages cannot be checked")
  else
    for page in tarnwell tarnwell-scale; do
      manWarnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$work/deb/usr/share/man/man8/$page.8.gz" 2>&1 >/dev/null)
      [ -z "$manWarnings" ] || problems+=("$page.8 warnings: $manWarnings")
    done
  fi
  for section in NAME SYNOPSIS DESCRIPTION SIGNALS "EXIT STATUS" LOGGING; do
    grep -q "^\.SH \"\{0,1\}$section" "$repo/deploy/tarnwell.8" || problems+=("man page has no $section section")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    debSize=$(sizeOf "$deb")
    size "package $(basename "$deb"): $debSize bytes ($(human "$debSize"))"
    record PASS "deb build" "$(basename "$deb"): both binaries, unit, man pages; Depends: $(dpkg-deb -f "$deb" Depends)"
  else
    record FAIL "deb build" "$(IFS=';'; echo "${problems[*]}")"
  fi
fi

if [ -z "$deb" ]; then
  record SKIP "deb install" "no package built"
elif [ "$(id -u)" != 0 ]; then
  record SKIP "deb install" "dpkg -i needs root"
elif dpkg-query -W -f='${Status}' tarnwell 2>/dev/null | grep -q "ok installed"; then
  record SKIP "deb install" "a tarnwell package is already installed here; not replacing it"
elif [ -e /usr/bin/tarnwell ] || [ -e /usr/lib/systemd/system/tarnwell.service ]; then
  record SKIP "deb install" "/usr/bin/tarnwell or the unit exists outside dpkg; not overwriting it"
else
  problems=()
  notes=()
  if dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1; then
    atExit 'dpkg-query -W tarnwell >/dev/null 2>&1 && { echo "cleanup: removing the tarnwell package installed by this run"; dpkg --purge tarnwell >/dev/null 2>&1; }'
    for script in prerm postrm; do
      [ -x "/var/lib/dpkg/info/tarnwell.$script" ] || problems+=("the package has no $script")
    done
    for file in /usr/bin/tarnwell /usr/bin/tarnwell-scale /usr/lib/systemd/system/tarnwell.service; do
      [ -f "$file" ] || problems+=("$file missing after dpkg -i")
    done
    man -w tarnwell >/dev/null 2>&1 || problems+=("man -w tarnwell finds no page")
    if command -v systemd-analyze >/dev/null; then
      if systemd-analyze verify /usr/lib/systemd/system/tarnwell.service >"$work/verify-installed.log" 2>&1; then
        notes+=("systemd-analyze verify accepts the installed unit, man page included")
      else
        problems+=("installed unit: $(tr '\n' ' ' <"$work/verify-installed.log")")
      fi
    fi
    if [ -n "$runSkipReason" ]; then
      notes+=("installed binary not started: $runSkipReason")
    elif out=$(serveOnce --busy-check --log "$work/run-installed.log" -- /usr/bin/tarnwell); then
      notes+=("/usr/bin/tarnwell: $out")
    else
      problems+=("/usr/bin/tarnwell: $out")
    fi
    # What `systemctl enable tarnwell` leaves (it works without a running systemd); purge must take it.
    wantsLink=/etc/systemd/system/multi-user.target.wants/tarnwell.service
    if command -v systemctl >/dev/null; then
      systemctl enable tarnwell >"$work/enable.log" 2>&1 || problems+=("systemctl enable failed: $(tail -1 "$work/enable.log")")
    else
      mkdir -p "$(dirname "$wantsLink")" && ln -sf /usr/lib/systemd/system/tarnwell.service "$wantsLink"
    fi
    [ -L "$wantsLink" ] || problems+=("systemctl enable made no $wantsLink")
    if dpkg --purge tarnwell >"$work/dpkg-r.log" 2>&1; then
      left=()
      for file in /usr/bin/tarnwell /usr/bin/tarnwell-scale /usr/lib/systemd/system/tarnwell.service \
                  /usr/share/man/man8/tarnwell.8.gz "$wantsLink"; do
        [ -e "$file" ] || [ -L "$file" ] && left+=("$file")
      done
      [ ${#left[@]} -eq 0 ] || problems+=("left after dpkg --purge: ${left[*]}")
      dpkg-query -W tarnwell >/dev/null 2>&1 && problems+=("dpkg still knows the package after --purge")
      notes+=("enabled, then dpkg --purge left no file, no enable link and no dpkg record")
    else
      problems+=("dpkg --purge failed: $(tail -2 "$work/dpkg-r.log" | tr '\n' ' ')")
    fi
  else
    problems+=("dpkg -i failed: $(tail -3 "$work/dpkg-i.log" | tr '\n' ' ')")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    record PASS "deb install" "$(IFS=';'; echo "${notes[*]}")"
  else
    record FAIL "deb install" "$(IFS=';'; echo "${problems[*]}")"
  fi
fi
