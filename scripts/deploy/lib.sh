# Shell pieces shared by scripts/check-deploy.sh, the per-artefact checks in scripts/deploy/ and
# scripts/release.sh. Sourced, never run. Needs bash.
#
# Each check in scripts/deploy/*.sh is a program of its own: its inputs are its arguments, it prints
# one "PASS: NAME: DETAIL", "FAIL: ..." or "SKIP: ..." line per item and "SIZE: ..." lines for what it
# measured, ends with "PART: N passed, N failed, N skipped", and exits non-zero only when an item
# failed. check-deploy.sh runs them in order, passing each what the earlier ones made.

# podmanProbe: whether podman can build an image here, found out once per process by building a
# one-file image from scratch offline. Sets podmanReason to one line saying why not (empty when it
# can) and returns non-zero when it cannot. The usual cause in a sandbox is a root that is not a
# mount point (a plain chroot): podman cannot remount it for the build's container.
podmanProbed=0
podmanReason=""
podmanProbe() {
  if [ "$podmanProbed" = 0 ]; then
    podmanProbed=1
    podmanReason=$(podmanWhyNot)
  fi
  [ -z "$podmanReason" ]
}

podmanWhyNot() {
  if ! command -v podman >/dev/null; then
    echo "podman is not installed (Debian packages podman, runc)"
    return
  fi
  if ! podman info >/dev/null 2>&1; then
    echo "podman info fails here: $(podman info 2>&1 | tail -1 | cut -c1-200)"
    return
  fi
  local context tag=localhost/tarnwell-podman-probe:$$ out
  context=$(mktemp -d /tmp/tarnwell-podman-probe.XXXXXX)
  echo probe >"$context/probe"
  printf 'FROM scratch\nCOPY probe /probe\n' >"$context/Containerfile"
  if out=$(timeout 120 podman build --pull=never --network=none -q -f "$context/Containerfile" -t "$tag" "$context" 2>&1); then
    podman rmi -f "$tag" >/dev/null 2>&1
  elif ! mountpoint -q / 2>/dev/null; then
    echo "/ is not a mount point here (a plain chroot), so podman cannot set up a container's root to build in"
  else
    echo "podman cannot build an image here: $(grep -v '^\s*$' <<<"$out" | tail -1 | cut -c1-200)"
  fi
  rm -rf "$context"
}

# ---- What the deployment checks share ----

# partStart NAME USAGE "$@": the options every part takes (--work DIR for its logs, default a fresh
# folder removed at the end; --install-tools to apt-get what it lacks; -h), leaving the part's own
# options in partArgs. Sets repo, work, the counts and what the machine allows (see below).
partStart() {
  partName=$1 partUsage=$2
  shift 2
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  work="" installTools=0 partArgs=()
  [ "${CI:-}" = true ] && installTools=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --work) work=$(readlink -m "$2"); shift 2 ;;
      --install-tools) installTools=1; shift ;;
      -h | --help) printf 'usage: scripts/deploy/%s.sh %s [--work DIR] [--install-tools]\n' "$partName" "$partUsage"; exit 0 ;;
      *) partArgs+=("$1"); shift ;;
    esac
  done
  ownWork=0
  if [ -z "$work" ]; then work=$(mktemp -d "/tmp/tarnwell-$partName.XXXXXX"); ownWork=1; fi
  mkdir -p "$work"
  passed=0 failed=0 skipped=0
  partCleanups=()
  trap partFinish EXIT
  trap 'exit 130' INT TERM
  canNetns=0
  unshare -n true 2>/dev/null && canNetns=1
  canMountns=0
  unshare -mn true 2>/dev/null && canMountns=1
  runSkipReason=""
}
# A part that starts servers calls this: it may install curl and iproute2 first.
needServerTools() {
  needTool curl curl || true
  needTool ip iproute2 || true
  [ "$canNetns" = 1 ] || runSkipReason="cannot create a network namespace here (unshare -n), so no server is started"
  command -v curl >/dev/null && command -v ip >/dev/null ||
    runSkipReason=${runSkipReason:-"curl and ip are needed to start and ask the server"}
}
partUsageError() { trap - EXIT; [ "$ownWork" = 1 ] && rm -rf "$work"; printf 'usage: scripts/deploy/%s.sh %s [--work DIR] [--install-tools]\n' "$partName" "$partUsage" >&2; exit 2; }
atExit() { partCleanups+=("$*"); }  # a command run when the part ends, last added first
partFinish() {
  local status=$? i
  for ((i = ${#partCleanups[@]} - 1; i >= 0; --i)); do eval "${partCleanups[$i]}"; done
  [ "$ownWork" = 1 ] && rm -rf "$work"
  say "$partName: $passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ] && [ "$status" -eq 0 ] && exit 0
  [ "$failed" -gt 0 ] && exit 1
  exit "$status"
}
# The version the build in DIR was configured with.
versionOf() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null; }
size() { say "SIZE: $*"; }

say() { printf '%s\n' "$*"; }
section() { printf '\n== %s\n' "$*"; }
record() {  # record STATUS NAME DETAIL
  case "$1" in PASS) ((++passed)) ;; FAIL) ((++failed)) ;; SKIP) ((++skipped)) ;; esac
  say "$1: $2: $3"
}
sizeOf() { stat -c %s "$1"; }
human() { numfmt --to=iec-i --suffix=B --format='%.1f' "$1" 2>/dev/null || echo "$1 B"; }

# needTool COMMAND PACKAGE...: true when COMMAND exists, after an apt-get install if allowed.
needTool() {
  local tool=$1
  shift
  command -v "$tool" >/dev/null 2>&1 && return 0
  [ "$installTools" = 1 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null || return 1
  say "installing $* for $tool"
  export DEBIAN_FRONTEND=noninteractive
  # Installed to be run by a check, not as a service: a policy-rc.d keeps the package's scripts from
  # starting one (haproxy's would), unless the machine has its own.
  local policy=/usr/sbin/policy-rc.d ownPolicy=0 status=0
  if [ ! -e "$policy" ]; then printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && ownPolicy=1; fi
  timeout 900 apt-get install -y --no-install-recommends "$@" >"$work/apt-$tool.log" 2>&1 ||
    { timeout 600 apt-get update >>"$work/apt-$tool.log" 2>&1 &&
      timeout 900 apt-get install -y --no-install-recommends "$@" >>"$work/apt-$tool.log" 2>&1; } || status=1
  [ "$ownPolicy" = 1 ] && rm -f "$policy"
  [ "$status" = 0 ] || { tail -3 "$work/apt-$tool.log"; return 1; }
  command -v "$tool" >/dev/null 2>&1
}
toolMissing() {  # a reason line for a SKIP
  if [ "$installTools" = 1 ]; then echo "$1 is not installed and apt-get could not install it"
  else echo "$1 is not installed (run with --install-tools, or CI=true, to apt-get install it)"; fi
}

# ---------------------------------------------------------------------------------------------
# Servers start through the shared launcher (tests/support/launcher.py): in a private network
# namespace (and a private mount namespace for --root), one GET, SIGTERM by PID; it prints one line
# saying how that went and exits non-zero when a step failed.
# Every wait inside is bounded; the outer bound turns a fault in the launcher itself into a FAIL line.
readonly kStartWaitTenths=100  # bound on the wait for a server's first answer, in tenths of a second
serveOnce() {
  timeout -k 5 120 python3 "$repo/tests/support/launcher.py" serve "$@" ||
    { local status=$?; [ "$status" = 124 ] && echo "the launcher did not finish within 120 s"; return "$status"; }
}

# One GET to the server on loopback, run through the command in "$@" if any (nsenter for a
# container): prints "STATUS BODYBYTES". "Starting Server" is logged just before the socket
# listens, so a refused connection is retried for a bounded time.
askOnce() {
  local out code i
  for ((i = 0; i < kStartWaitTenths; ++i)); do
    out=$("$@" curl --noproxy '*' -sS -o /dev/null -w '%{http_code} %{size_download}' --max-time 3 \
      http://127.0.0.1:8080/ 2>/dev/null)
    code=$?
    [ "$code" = 7 ] || break  # 7: could not connect
    sleep 0.1
  done
  [ "$code" = 0 ] && echo "$out" || echo "no answer (curl exit $code)"
}

millisNow() { date +%s%3N; }

isStripped() { ! readelf -SW "$1" 2>/dev/null | grep -q -E '\.symtab|\.debug_info'; }
isStatic() {
  readelf -h "$1" >/dev/null 2>&1 || return 1
  ! readelf -lW "$1" | grep -q INTERP && ! readelf -dW "$1" | grep -q NEEDED
}
