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
# Servers start through the shared launcher (tests/support/launcher.py): in a private network
# namespace (and a private mount namespace for --root), one GET, SIGTERM by PID; it prints one line
# saying how that went and exits non-zero when a step failed.
serveOnce() { python3 "$repo/tests/support/launcher.py" serve "$@"; }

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

say() { printf '%s\n' "$*"; }
section() { printf '\n== %s\n' "$*"; }
record() {  # record STATUS NAME DETAIL
  results+=("$(printf '%-4s %-22s %s' "$1" "$2" "$3")")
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
  timeout 900 apt-get install -y --no-install-recommends "$@" >"$work/apt-$tool.log" 2>&1 ||
    { timeout 600 apt-get update >>"$work/apt-$tool.log" 2>&1 &&
      timeout 900 apt-get install -y --no-install-recommends "$@" >>"$work/apt-$tool.log" 2>&1; } ||
    { tail -3 "$work/apt-$tool.log"; return 1; }
  command -v "$tool" >/dev/null 2>&1
}
toolMissing() {  # a reason line for a SKIP
  if [ "$installTools" = 1 ]; then echo "$1 is not installed and apt-get could not install it"
  else echo "$1 is not installed (run with --install-tools, or CI=true, to apt-get install it)"; fi
}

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

isStripped() { ! readelf -SW "$1" 2>/dev/null | grep -q -E '\.symtab|\.debug_info'; }
isStatic() {
  readelf -h "$1" >/dev/null 2>&1 || return 1
  ! readelf -lW "$1" | grep -q INTERP && ! readelf -dW "$1" | grep -q NEEDED
}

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

# ---------------------------------------------------------------------------------------------
section "static binary in an empty root"
if [ "$staticBuilt" != 1 ]; then
  record SKIP "static binary" "no static build"
else
  problems=()
  for program in tarnwell tarnwell-scale; do
    isStatic "$staticDir/$program" || problems+=("$program has a program interpreter or needs shared libraries")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    staticSize=$(sizeOf "$staticDir/tarnwell")
    sizes+=("static binary, stripped: $staticSize bytes ($(human "$staticSize"))")
    record PASS "static link" "no interpreter and no NEEDED entries in tarnwell and tarnwell-scale ($(file -b "$staticDir/tarnwell" 2>/dev/null | cut -d, -f1-4))"
    if [ -n "$runSkipReason" ]; then
      record SKIP "static in chroot" "$runSkipReason"
    elif [ "$canMountns" != 1 ]; then
      why="cannot create a mount namespace here (unshare -m)"
      mountpoint -q / 2>/dev/null ||
        why="/ is not a mount point here (a plain chroot), so unshare -m cannot make a private mount tree"
      record SKIP "static in chroot" "$why"
    elif out=$(serveOnce --root "$work/root" --log "$work/chroot.log" -- "$staticDir/tarnwell"); then
      record PASS "static in chroot" "$out"
    else
      record FAIL "static in chroot" "$out"
    fi
  else
    record FAIL "static link" "$(IFS=';'; echo "${problems[*]}")"
  fi
fi

# ---------------------------------------------------------------------------------------------
section "container image (deploy/Containerfile)"
findEngine() {
  if podmanProbe; then containerEngine=(podman); return 0; fi
  if command -v docker >/dev/null && docker info >/dev/null 2>&1; then containerEngine=(docker); return 0; fi
  if command -v buildah >/dev/null; then containerEngine=(buildah); return 0; fi
  return 1
}
imageRef=localhost/tarnwell:$version
imageBuilt=0
if [ "$staticBuilt" != 1 ]; then
  record SKIP "image build" "no static build"
elif ! command -v podman >/dev/null && ! needTool podman podman runc && ! findEngine; then
  why=$(toolMissing podman)
  command -v docker >/dev/null && why="$why; docker is only a client here (docker info finds no engine)"
  record SKIP "image build" "no working podman, docker engine or buildah: $why"
elif ! findEngine; then
  record SKIP "image build" "$podmanReason"
else
  # The Containerfile copies from a folder named for the architecture (see its head).
  context=$work/image-context
  mkdir -p "$context/amd64"
  cp "$staticDir/tarnwell" "$staticDir/tarnwell-scale" "$context/amd64/"
  case "${containerEngine[0]}" in
    podman) buildCmd=(podman build --pull=never --network=none) ;;
    docker) buildCmd=(docker build --pull=false --network=none) ;;
    buildah) buildCmd=(buildah bud --pull=never --network=none) ;;
  esac
  buildCmd+=(--build-arg TARGETARCH=amd64)
  previousImage=$("${containerEngine[0]}" images -q "$imageRef" 2>/dev/null | head -1)
  if timeout 600 "${buildCmd[@]}" -f "$repo/deploy/Containerfile" -t "$imageRef" "$context" >"$work/image.log" 2>&1; then
    # A rebuild moves the tag; drop the image this script built last time instead of leaving it dangling.
    currentImage=$("${containerEngine[0]}" images -q "$imageRef" 2>/dev/null | head -1)
    if [ -n "$previousImage" ] && [ "$previousImage" != "$currentImage" ]; then
      "${containerEngine[0]}" rmi "$previousImage" >/dev/null 2>&1
    fi
    if [ "${containerEngine[0]}" = buildah ]; then
      config=$(buildah inspect --type image --format '{{json .OCIv1.Config}}' "$imageRef" 2>/dev/null)
      imageSize=$(buildah images --format '{{.Size}}' "$imageRef" 2>/dev/null)
    else
      config=$("${containerEngine[0]}" image inspect --format '{{json .Config}}' "$imageRef" 2>/dev/null)
      imageSize=$("${containerEngine[0]}" image inspect --format '{{.Size}}' "$imageRef" 2>/dev/null)
    fi
    verdict=$(python3 "$repo/scripts/deploy/image_config.py" "$config")
    if [[ "$verdict" == ok* ]]; then
      imageBuilt=1
      sizes+=("image $imageRef: $imageSize bytes ($(human "$imageSize" 2>/dev/null))")
      record PASS "image build" "${containerEngine[0]} built $imageRef from scratch offline; ${verdict#ok }"
    else
      record FAIL "image build" "$verdict"
    fi
  else
    record FAIL "image build" "$(tail -5 "$work/image.log" | tr '\n' ' ')"
  fi
fi

# Runs the image with no network but its own loopback, asks it from inside that namespace and
# stops it. Container runtimes need cgroups and rlimits a sandboxed CI may lack: a failure to
# start the container at all is a skip, a wrong answer or exit status is a failure.
if [ "$imageBuilt" = 1 ] && [ "${containerEngine[0]}" = podman ] && [ -n "$runSkipReason" ]; then
  record SKIP "image run" "$runSkipReason"
elif [ "$imageBuilt" = 1 ] && [ "${containerEngine[0]}" = podman ]; then
  runArgs=(--network none --read-only --cap-drop ALL --ulimit nofile=4096:4096 --ulimit nproc=4096:4096)
  # startContainer NAME EXTRA...: sets containerPid and containerRuntime once the server logged
  # its first line; tries the engine's default runtime first, then runc.
  startContainer() {
    local name=$1 runtime
    shift
    for runtime in "" runc; do
      podman rm -f "$name" >/dev/null 2>&1
      local cmd=(podman)
      if [ -n "$runtime" ]; then
        command -v "$runtime" >/dev/null || continue
        cmd+=(--runtime "$runtime")
      fi
      "${cmd[@]}" run -d --name "$name" "${runArgs[@]}" "$@" "$imageRef" >"$work/container-$name.log" 2>&1 || continue
      local i pid
      for ((i = 0; i < kStartWaitTenths; ++i)); do
        podman logs "$name" 2>&1 | grep -q "Starting Server" && break
        sleep 0.1
      done
      pid=$(podman inspect -f '{{.State.Pid}}' "$name" 2>/dev/null)
      if [ "${pid:-0}" -gt 0 ]; then
        containerPid=$pid
        containerRuntime=${runtime:-default}
        return 0
      fi
    done
    return 1
  }
  containerName=tarnwell-check-$$
  containerEngine=(podman)
  if startContainer "$containerName" --cpus 1; then
    pid=$containerPid
    answer=$(askOnce nsenter -t "$pid" -n)
    uid=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")
    capEff=$(awk '/^CapEff:/ {print $2}' "/proc/$pid/status")
    threadsOneCpu=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
    before=$(millisNow)
    timeout 30 podman stop -t 10 "$containerName" >/dev/null 2>&1
    stopMillis=$(($(millisNow) - before))
    exitCode=$(podman inspect -f '{{.State.ExitCode}}' "$containerName" 2>/dev/null)
    logs=$(podman logs "$containerName" 2>&1)
    podman rm -f "$containerName" >/dev/null 2>&1
    # The same image without a CPU limit, to see the loop count follow the quota.
    threadsAllCpus=""
    if startContainer "$containerName"; then
      threadsAllCpus=$(awk '/^Threads:/ {print $2}' "/proc/$containerPid/status")
      timeout 30 podman stop -t 10 "$containerName" >/dev/null 2>&1
      podman rm -f "$containerName" >/dev/null 2>&1
    fi
    containerName=""
    problems=()
    [ "$answer" = "200 0" ] || problems+=("answered '$answer'")
    [ "$uid" != 0 ] || problems+=("runs as root")
    [ "$exitCode" = 0 ] || problems+=("exit status after podman stop: $exitCode")
    grep -q "Shutting down" <<<"$logs" || problems+=("no 'Shutting down' in the log")
    cpus=$(nproc)
    loops="threads with --cpus 1: $threadsOneCpu, without a limit on $cpus CPUs: ${threadsAllCpus:-?}"
    if [ "$cpus" -ge 2 ] && [ -n "$threadsAllCpus" ] && [ "$threadsOneCpu" -ge "$threadsAllCpus" ]; then
      problems+=("the CPU limit did not lower the thread count ($loops)")
    fi
    if [ ${#problems[@]} -eq 0 ]; then
      record PASS "image run" "runtime $containerRuntime; answer $answer; uid $uid, CapEff $capEff; podman stop -> exit 0 after $stopMillis ms; $loops"
    else
      record FAIL "image run" "$(IFS=';'; echo "${problems[*]}")"
    fi
  else
    record SKIP "image run" "podman could not start a container here: $(tail -1 "$work/container-$containerName.log" 2>/dev/null)"
    containerName=""
  fi
elif [ "$imageBuilt" = 1 ]; then
  record SKIP "image run" "only podman runs are checked; built with ${containerEngine[0]}"
else
  record SKIP "image run" "needs the image"
fi

# ---------------------------------------------------------------------------------------------
section "systemd unit (deploy/tarnwell.service)"
unit=$repo/deploy/tarnwell.service
if ! command -v systemd-analyze >/dev/null; then
  record SKIP "unit verify" "systemd-analyze is not installed"
else
  problems=()
  for line in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
              CapabilityBoundingSet= KillSignal=SIGTERM Restart=on-failure; do
    grep -qx "$line" "$unit" || problems+=("missing $line")
  done
  stopTimeout=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")
  [ "${stopTimeout:-0}" -gt 3 ] || problems+=("TimeoutStopSec must be above the 3 s drain")
  # verify insists that ExecStart exists: point a copy at the binary just built.
  copy=$work/unit/tarnwell.service
  mkdir -p "$work/unit"
  target=$prefix/bin/tarnwell
  [ -x "$target" ] || target=/bin/true
  sed "s#^ExecStart=/usr/bin/tarnwell#ExecStart=$target#" "$unit" >"$copy"
  systemd-analyze verify --man=no "$copy" >"$work/verify.log" 2>&1 ||
    problems+=("systemd-analyze verify: $(tr '\n' ' ' <"$work/verify.log")")
  exposure=$(systemd-analyze security --offline=yes --threshold=20 "$copy" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  systemd-analyze security --offline=yes --threshold=20 "$copy" >/dev/null 2>&1 ||
    problems+=("exposure ${exposure:-?} is above 2.0 (systemd-analyze security)")
  if [ ${#problems[@]} -eq 0 ]; then
    record PASS "unit verify" "systemd-analyze verify accepts it; sandbox lines present; TimeoutStopSec=$stopTimeout; exposure $exposure"
  else
    record FAIL "unit verify" "$(IFS=';'; echo "${problems[*]}")"
  fi
fi

# The unit's SystemCallFilter is enforced only under systemd, which this machine may not run as
# PID 1. Trace one start, request and stop instead, and check every call made is allowed.
if ! command -v systemd-analyze >/dev/null; then
  record SKIP "unit syscall filter" "systemd-analyze is not installed"
elif [ ! -x "$prefix/bin/tarnwell" ]; then
  record SKIP "unit syscall filter" "no installed release binary"
elif [ -n "$runSkipReason" ]; then
  record SKIP "unit syscall filter" "$runSkipReason"
elif ! needTool strace strace; then
  record SKIP "unit syscall filter" "$(toolMissing strace)"
elif ! out=$(serveOnce --strace "$work/strace.counts" --log "$work/strace.log" -- "$prefix/bin/tarnwell"); then
  record FAIL "unit syscall filter" "$out"
else
  verdict=$(python3 "$repo/scripts/deploy/syscall_filter.py" "$unit" "$work/strace.counts")
  if [[ "$verdict" == ok* ]]; then
    record PASS "unit syscall filter" "${verdict#ok }"
  else
    record FAIL "unit syscall filter" "$verdict"
  fi
fi

# ---------------------------------------------------------------------------------------------
section "Kubernetes manifests (deploy/k8s)"
if ! command -v kubectl >/dev/null; then
  record SKIP "k8s render" "kubectl is not installed (it is no Debian package)"
else
  rendered=$work/k8s.yaml
  if ! kubectl kustomize "$repo/deploy/k8s" >"$rendered" 2>"$work/kustomize.log"; then
    record FAIL "k8s render" "kubectl kustomize: $(tr '\n' ' ' <"$work/kustomize.log")"
  else
    # kubectl turns YAML into JSON offline with --local; run without a network so that it can
    # never reach for an API server (its default is localhost:8080).
    netnsPrefix=()
    [ "$canNetns" = 1 ] && netnsPrefix=(unshare -n --)
    if ! KUBECONFIG=/dev/null "${netnsPrefix[@]}" kubectl annotate --local -o json -f "$rendered" \
         tarnwell.check/rendered=yes >"$work/k8s.json" 2>"$work/k8s-json.log"; then
      record FAIL "k8s render" "rendered YAML does not parse: $(tr '\n' ' ' <"$work/k8s-json.log")"
    else
      verdict=$(python3 "$repo/scripts/deploy/k8s_manifests.py" "$work/k8s.json")
      if [[ "$verdict" == ok* ]]; then
        record PASS "k8s render" "kubectl kustomize renders and parses: ${verdict#ok }"
      else
        record FAIL "k8s render" "$verdict"
      fi
    fi
  fi
fi

# ---------------------------------------------------------------------------------------------
section "Debian package (cpack -G DEB)"
deb=""
# cpack asks dpkg-shlibdeps for the dynamic build's Depends; the page check reads it with man.
needTool dpkg-shlibdeps dpkg-dev || true
needTool man man-db || true
if [ "$releaseBuilt" != 1 ]; then
  record SKIP "deb build" "no release build"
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
    sizes+=("package $(basename "$deb"): $debSize bytes ($(human "$debSize"))")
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
    packageInstalled=1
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
    if dpkg --purge tarnwell >"$work/dpkg-r.log" 2>&1; then
      packageInstalled=0
      if [ -e /usr/bin/tarnwell ] || [ -e /usr/lib/systemd/system/tarnwell.service ]; then
        problems+=("files left after dpkg --purge")
      fi
      notes+=("dpkg --purge removed it")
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

# ---------------------------------------------------------------------------------------------
# Release artefacts for both architectures (scripts/release.sh), built twice from the committed
# tree, exported into two different folders one after the other; every file must come out the
# same. The first set is also checked: the arm64 package and the multi-arch manifest list.
section "release artefacts and reproducibility (scripts/release.sh)"
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null)
releaseA=""
if [ -z "$commit" ]; then
  record SKIP "release artefacts" "no git history here to export the commit from"
else
  epoch=$(git -C "$repo" log -1 --format=%ct)
  dirty=""
  [ -n "$(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null)" ] &&
    dirty=" (uncommitted changes are not in it)"
  say "building commit $commit$dirty, SOURCE_DATE_EPOCH=$epoch"
  # releaseRun NAME SOURCE-DIR: exports the commit into SOURCE-DIR (files get the current time) and
  # builds the release there into SOURCE-DIR/../out; echoes its summary line.
  releaseRun() {
    local name=$1 src=$2
    mkdir -p "$src"
    git -C "$repo" archive HEAD | tar -x -m -C "$src" || return 1
    SOURCE_DATE_EPOCH=$epoch "$src/scripts/release.sh" "$(dirname "$src")/out" \
      --image-name "localhost/tarnwell-release-$$-$name" >"$work/release-$name.log" 2>&1
  }
  releaseImagesRemove() {  # the images and manifest lists a run left in local storage
    local name ref
    command -v podman >/dev/null || return 0
    for name in a b; do
      ref=localhost/tarnwell-release-$$-$name:$version
      podman manifest rm "$ref" >/dev/null 2>&1
      podman rmi -f "$ref-amd64" "$ref-arm64" >/dev/null 2>&1
    done
  }
  startA=$(date -u +%H:%M:%S)
  if releaseRun a "$work/release-a/tarnwell"; then
    releaseA=$work/release-a/out
    record PASS "release build" "$(grep '^release:' "$work/release-a.log" | sed 's/^release: //')"
  else
    record FAIL "release build" "$(grep -E '^(FAIL|SKIP)' "$work/release-a.log" | tail -5 | tr '\n' ' ')"
    # What did build is still checked and compared.
    [ -s "$work/release-a/out/SHA256SUMS" ] && releaseA=$work/release-a/out
  fi
  # What release.sh left out is a skipped item of this check, with release.sh's reason.
  while IFS= read -r line; do
    line=${line#SKIP: }
    record SKIP "${line%%: *}" "${line#*: }"
  done < <(grep '^SKIP: ' "$work/release-a.log")
  # Whatever the outcome, the images and lists the runs made leave local storage at the end.
  trap 'releaseImagesRemove; cleanup' EXIT
fi

if [ -n "$releaseA" ]; then
  # The arm64 package: built by cpack in the static cross build.
  armDeb=$(ls "$releaseA"/tarnwell_*_arm64.deb 2>/dev/null | head -1)
  if [ -z "$armDeb" ]; then
    record SKIP "arm64 deb" "no arm64 build (see the SKIP line above)"
  else
    problems=()
    [ "$(dpkg-deb -f "$armDeb" Architecture)" = arm64 ] || problems+=("Architecture is $(dpkg-deb -f "$armDeb" Architecture)")
    mkdir -p "$work/deb-arm64"
    dpkg-deb -x "$armDeb" "$work/deb-arm64"
    for program in tarnwell tarnwell-scale; do
      bin=$work/deb-arm64/usr/bin/$program
      readelf -h "$bin" 2>/dev/null | grep -q 'Machine:.*AArch64' || problems+=("usr/bin/$program is not an AArch64 executable")
      isStatic "$bin" || problems+=("usr/bin/$program is not static")
      isStripped "$bin" || problems+=("usr/bin/$program is not stripped")
    done
    for file in usr/lib/systemd/system/tarnwell.service usr/share/man/man8/tarnwell.8.gz; do
      [ -f "$work/deb-arm64/$file" ] || problems+=("no $file")
    done
    if [ ${#problems[@]} -eq 0 ]; then
      record PASS "arm64 deb" "$(basename "$armDeb"): static AArch64 binaries, unit, man pages; Depends: $(dpkg-deb -f "$armDeb" Depends)"
    else
      record FAIL "arm64 deb" "$(IFS=';'; echo "${problems[*]}")"
    fi
  fi

  # The manifest list: one image per architecture, each with its own binary.
  if [ ! -f "$releaseA/image/index.json" ]; then
    record SKIP "multi-arch image" "needs the image"
  else
    verdict=$(python3 "$repo/scripts/deploy/image_index.py" "$releaseA/image")
    if [[ "$verdict" == ok* ]]; then
      record PASS "multi-arch image" "${verdict#ok }"
    else
      record FAIL "multi-arch image" "$verdict"
    fi
  fi

  if [ "$repro" != 1 ]; then
    record SKIP "reproducible" "--no-repro: built once"
  elif releaseRun b "$work/release-b/elsewhere/src" || [ -s "$work/release-b/elsewhere/out/SHA256SUMS" ]; then
    releaseB=$work/release-b/elsewhere/out
    if cmp -s "$releaseA/SHA256SUMS" "$releaseB/SHA256SUMS"; then
      record PASS "reproducible" "second build in another folder ($startA and $(date -u +%H:%M:%S) UTC starts) is byte-identical: $(wc -l <"$releaseA/SHA256SUMS") files, set digest $(sha256sum "$releaseA/SHA256SUMS" | cut -c1-16)"
    else
      record FAIL "reproducible" "builds differ: $(diff "$releaseA/SHA256SUMS" "$releaseB/SHA256SUMS" | grep '^[<>]' | awk '{print $1, $3}' | sort -u -k2 | tr '\n' ' ')"
    fi
  else
    record FAIL "reproducible" "second release build failed: $(grep -E '^FAIL' "$work/release-b.log" | tr '\n' ' ')"
  fi
  releaseImagesRemove

  # Sizes and digests of what a release ships.
  while read -r digest file; do
    case "$file" in image/*) continue ;; esac
    sizes+=("$file: $(sizeOf "$releaseA/$file") bytes, sha256 $digest")
  done <"$releaseA/SHA256SUMS"
  if [ -f "$releaseA/image/index.json" ]; then
    sizes+=("image manifest list: $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' "$releaseA/image/index.json")")
  fi
  sizes+=("release set (sha256 of SHA256SUMS, commit $commit): $(sha256sum "$releaseA/SHA256SUMS" | cut -c1-64)")
fi

# ---------------------------------------------------------------------------------------------
# The packaged unit under a real systemd: PID 1 of a container booted from a debootstrapped
# Debian root with no network, the package installed there with dpkg.
if [ "$bootSystemd" = 1 ]; then
  section "systemd boot (the packaged unit under systemd)"
  bootName=tarnwell-systemd-$$
  if [ -z "$deb" ]; then
    record SKIP "unit under systemd" "no package built"
  elif [ "${containerEngine[0]:-}" != podman ]; then
    record SKIP "unit under systemd" "needs podman, which is not working here"
  elif [ ! -x "$sysroot/sbin/init" ] && ! needTool debootstrap debootstrap; then
    record SKIP "unit under systemd" "$(toolMissing debootstrap)"
  elif [ ! -x "$sysroot/sbin/init" ] &&
       ! { say "debootstrap into $sysroot (once)";
           timeout 1200 debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl,procps \
             "$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")" "$sysroot" >"$work/debootstrap.log" 2>&1; }; then
    record FAIL "unit under systemd" "debootstrap failed: $(tail -2 "$work/debootstrap.log" | tr '\n' ' ')"
    rm -rf "$sysroot"
  else
    cp "$deb" "$sysroot/root/tarnwell.deb"
    booted=0
    for runtime in "" runc; do
      cmd=(podman)
      if [ -n "$runtime" ]; then
        command -v "$runtime" >/dev/null || continue
        cmd+=(--runtime "$runtime")
      fi
      podman rm -f "$bootName" >/dev/null 2>&1
      "${cmd[@]}" run -d --name "$bootName" --systemd=always --network none \
        --ulimit nofile=4096:4096 --ulimit nproc=4096:4096 --rootfs "$sysroot" /sbin/init \
        >"$work/boot.log" 2>&1 || continue
      containerName=$bootName
      for ((i = 0; i < 300; ++i)); do
        state=$(podman exec "$bootName" systemctl is-system-running 2>/dev/null)
        case "$state" in running | degraded) booted=1; break ;; esac
        sleep 0.1
      done
      [ "$booted" = 1 ] && break
    done
    if [ "$booted" != 1 ]; then
      record SKIP "unit under systemd" "systemd did not boot in a container here: $(tail -1 "$work/boot.log")"
    else
      # Runs inside the booted container; prints one "problem: ..." line per fault and a summary.
      out=$(podman exec -i "$bootName" bash -s <"$repo/scripts/deploy/systemd-boot-inside.sh" 2>&1)
      if grep -q '^problem: ' <<<"$out"; then
        record FAIL "unit under systemd" "$(grep '^problem: ' <<<"$out" | sed 's/^problem: //' | paste -sd ';')"
      else
        record PASS "unit under systemd" "$(tail -1 <<<"$out")"
      fi
    fi
    podman rm -f "$bootName" >/dev/null 2>&1
    containerName=""
    rm -f "$sysroot/root/tarnwell.deb"
  fi
fi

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
