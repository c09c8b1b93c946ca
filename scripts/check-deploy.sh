#!/usr/bin/env bash
# Builds everything a deployment of tarnwell needs and checks each piece for real: the stripped
# release install, the static binary in an empty chroot, the scratch image (built and run), the
# systemd unit (verified, its syscall filter against a trace, optionally booted), the Kubernetes
# manifests and the Debian package (installed, run, removed); then the release artefacts of both
# architectures (scripts/release.sh: static binaries, .deb files, the multi-arch image), built twice
# from the commit in two folders and compared byte for byte. Every check reports PASS, FAIL or
# SKIP with a reason; the exit status is non-zero only when a check failed. Servers run only in
# network namespaces this script creates. Each check is a program of its own under scripts/deploy/
# that takes its inputs as arguments (see lib.sh there); this script runs them in order and sums up.
set -uo pipefail

usage() {
  cat <<'EOF'
usage: scripts/check-deploy.sh [--release-dir DIR] [--static-dir DIR] [--install-tools]
                               [--boot-systemd [DIR]] [--no-repro] [--keep]

  --release-dir DIR  release build to check and package (default: build-release/ in the repo)
  --static-dir DIR   static build for the chroot and the image (default: build-static/ in the repo)
  --install-tools    apt-get install missing tools (podman, kubectl, systemd, haproxy, ...); implied by CI=true
  --boot-systemd     also boot systemd in a container on a Debian root made by debootstrap (kept
                     in DIR, default build-sysroot/ in the repo; about 260 MB, fetched once) and
                     run the packaged unit there: start, answer, sandbox, stop, restart on a crash
  --no-repro         build the release artefacts (both architectures) once instead of twice,
                     so their reproducibility is not checked
  --keep             keep the scratch directory with logs and rendered manifests

A directory that holds no build yet is configured as a Release build without tests; an existing
one is switched to Release (and TARNWELL_STATIC on or off) and rebuilt.
EOF
}

self=$(readlink -f "${BASH_SOURCE[0]}")
repo=$(cd "$(dirname "$self")/.." && pwd)

releaseDir=$repo/build-release
staticDir=$repo/build-static
common=()
keep=0
repro=()
bootSystemd=0
sysroot=$repo/build-sysroot
[ "${CI:-}" = true ] && common+=(--install-tools)
while [ $# -gt 0 ]; do
  case "$1" in
    --release-dir) releaseDir=$(readlink -m "$2"); shift 2 ;;
    --static-dir) staticDir=$(readlink -m "$2"); shift 2 ;;
    --install-tools) common+=(--install-tools); shift ;;
    --keep) keep=1; shift ;;
    --no-repro) repro=(--no-repro); shift ;;
    --boot-systemd)
      bootSystemd=1
      shift
      if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then sysroot=$(readlink -m "$1"); shift; fi
      ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

work=$(mktemp -d /tmp/tarnwell-deploy.XXXXXX)
results=() sizes=()
passed=0 failed=0 skipped=0
image=""
cleanup() {
  [ -n "$image" ] && command -v podman >/dev/null && podman rmi -f "$image" >/dev/null 2>&1
  if [ "$keep" = 1 ]; then echo "scratch directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# part NAME ARGS...: runs scripts/deploy/NAME.sh with its own folder under $work and takes its
# PASS/FAIL/SKIP and SIZE lines into the summary. A part that ends without saying why is a FAIL.
part() {
  local name=$1 line status
  shift
  mkdir -p "$work/$name"
  "$repo/scripts/deploy/$name.sh" --work "$work/$name" "${common[@]}" "$@" 2>&1 | tee "$work/$name.out"
  status=${PIPESTATUS[0]}
  while IFS= read -r line; do
    case "$line" in
      PASS:* | FAIL:* | SKIP:*)
        local what=${line%%: *} rest=${line#*: }
        results+=("$(printf '%-4s %-22s %s' "$what" "${rest%%: *}" "${rest#*: }")")
        case "$what" in PASS) ((++passed)) ;; FAIL) ((++failed)) ;; SKIP) ((++skipped)) ;; esac
        ;;
      SIZE:*) sizes+=("${line#SIZE: }") ;;
    esac
  done <"$work/$name.out"
  if [ "$status" != 0 ] && ! grep -q '^FAIL: ' "$work/$name.out"; then
    results+=("$(printf '%-4s %-22s %s' FAIL "$name" "ended with status $status: $(tail -1 "$work/$name.out")")")
    ((++failed))
  fi
}

# The checks in the order their inputs are made; each takes what the earlier ones made as arguments.
part builds --release-dir "$releaseDir" --static-dir "$staticDir"
part install --release-dir "$releaseDir" --prefix "$work/prefix"
part static --static-dir "$staticDir"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$staticDir/CMakeCache.txt" 2>/dev/null)
image=localhost/tarnwell-check-$$:${version:-0.0.0}
part image --static-dir "$staticDir" --image "$image" --keep-image
part unit --binary "$releaseDir/tarnwell"
part k8s --image "$image"
part deb --release-dir "$releaseDir"
part rollout --binary "$staticDir/tarnwell"
part release-set "${repro[@]}"
if [ "$bootSystemd" = 1 ]; then
  part systemd-boot --deb "$(ls "$releaseDir"/tarnwell_*.deb 2>/dev/null | head -1)" --sysroot "$sysroot"
fi

printf '\n== summary\n'
printf '%s\n' "${results[@]}"
if [ ${#sizes[@]} -gt 0 ]; then
  printf '\nsizes:\n'
  printf '  %s\n' "${sizes[@]}"
fi
printf '\ncheck-deploy: %s passed, %s failed, %s skipped\n' "$passed" "$failed" "$skipped"
[ "$failed" -eq 0 ]
