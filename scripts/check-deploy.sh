#!/usr/bin/env bash
# Builds everything a deployment of tarnwell needs and checks each piece for real: the stripped
# release install, the static binary in an empty chroot, the scratch image (built and run), the
# systemd unit (verified, its syscall filter against a trace, optionally booted), the Kubernetes
# manifests and the Debian package (installed, run, removed); then the release artefacts of both
# architectures (scripts/release.sh: static binaries, .deb files, the multi-arch image), built twice
# from the commit in two folders and compared byte for byte. Every check reports PASS, FAIL or
# SKIP with a reason; the exit status is non-zero only when a check failed. Servers run only in
# network namespaces this script creates.
set -uo pipefail

usage() {
  cat <<'EOF'
usage: scripts/check-deploy.sh [--release-dir DIR] [--static-dir DIR] [--install-tools]
                               [--boot-systemd [DIR]] [--no-repro] [--keep]

  --release-dir DIR  release build to check and package (default: build-release/ in the repo)
  --static-dir DIR   static build for the chroot and the image (default: build-static/ in the repo)
  --install-tools    apt-get install missing tools (podman, runc, strace, curl); implied by CI=true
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
# shellcheck source=deploy/lib.sh
. "$repo/scripts/deploy/lib.sh"

# Bounds for every wait below, in tenths of a second; nothing here asserts how fast the server is.
readonly kStartWaitTenths=100   # first log line after exec

# ---------------------------------------------------------------------------------------------
# Options and bookkeeping.

releaseDir=$repo/build-release
staticDir=$repo/build-static
installTools=0
keep=0
repro=1
bootSystemd=0
sysroot=$repo/build-sysroot
[ "${CI:-}" = true ] && installTools=1
while [ $# -gt 0 ]; do
  case "$1" in
    --release-dir) releaseDir=$(readlink -m "$2"); shift 2 ;;
    --static-dir) staticDir=$(readlink -m "$2"); shift 2 ;;
    --install-tools) installTools=1; shift ;;
    --keep) keep=1; shift ;;
    --no-repro) repro=0; shift ;;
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
results=()
sizes=()
passed=0 failed=0 skipped=0
containerName=""
containerEngine=""
packageInstalled=0

cleanup() {
  [ -n "$containerName" ] && "${containerEngine[@]}" rm -f "$containerName" >/dev/null 2>&1
  if [ "$packageInstalled" = 1 ]; then
    echo "cleanup: removing the tarnwell package installed by this run"
    dpkg --purge tarnwell >/dev/null 2>&1
  fi
  if [ "$keep" = 1 ]; then echo "scratch directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM


canNetns=0
unshare -n true 2>/dev/null && canNetns=1
canMountns=0
unshare -mn true 2>/dev/null && canMountns=1
needTool curl curl || true
needTool ip iproute2 || true
haveClient=0
command -v curl >/dev/null && command -v ip >/dev/null && haveClient=1
runSkipReason=""
[ "$canNetns" = 1 ] || runSkipReason="cannot create a network namespace here (unshare -n), so no server is started"
[ "$haveClient" = 1 ] || runSkipReason="curl and ip are needed to start and ask the server"

# ---------------------------------------------------------------------------------------------
# The checks, one file per artefact under scripts/deploy/, in the order their inputs are made.
for part in builds install static image unit k8s deb release-set systemd-boot; do
  # shellcheck source=/dev/null
  . "$repo/scripts/deploy/$part.sh"
done

# ---------------------------------------------------------------------------------------------
section "summary"
printf '%s\n' "${results[@]}"
if [ ${#sizes[@]} -gt 0 ]; then
  say ""
  say "sizes:"
  printf '  %s\n' "${sizes[@]}"
fi
say ""
say "check-deploy: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
