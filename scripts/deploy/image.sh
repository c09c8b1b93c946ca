#!/usr/bin/env bash
# Deployment check: the scratch container image: built from deploy/Containerfile and run.
# Runs alone: scripts/deploy/image.sh --static-dir DIR [--image NAME:TAG] [--keep-image]
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# The image gets a name of this run's own (localhost/tarnwell-check-PID:VERSION unless --image
# names one) and is removed at the end unless --keep-image, so it never takes the name
# scripts/release.sh gives its manifest list.
partStart image "--static-dir DIR [--image NAME:TAG] [--keep-image]" "$@"
set -- "${partArgs[@]}"
staticDir="" imageRef="" keepImage=0
while [ $# -gt 0 ]; do
  case "$1" in
    --static-dir) staticDir=$(readlink -m "$2"); shift 2 ;;
    --image) imageRef=$2; shift 2 ;;
    --keep-image) keepImage=1; shift ;;
    *) partUsageError ;;
  esac
done
[ -n "$staticDir" ] || partUsageError
imageRef=${imageRef:-localhost/tarnwell-check-$$:$(versionOf "$staticDir")}
containerEngine=()
needServerTools

section "container image (deploy/Containerfile)"
findEngine() {
  if podmanProbe; then containerEngine=(podman); return 0; fi
  if command -v docker >/dev/null && docker info >/dev/null 2>&1; then containerEngine=(docker); return 0; fi
  if command -v buildah >/dev/null; then containerEngine=(buildah); return 0; fi
  return 1
}
imageBuilt=0
if [ ! -x "$staticDir/tarnwell" ]; then
  record SKIP "image build" "no static build in $staticDir"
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
  if timeout 600 "${buildCmd[@]}" -f "$repo/deploy/Containerfile" -t "$imageRef" "$context" >"$work/image.log" 2>&1; then
    [ "$keepImage" = 1 ] || atExit '"${containerEngine[0]}" rmi -f "$imageRef" >/dev/null 2>&1'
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
      size "image (scratch, both binaries): $imageSize bytes ($(human "$imageSize" 2>/dev/null))"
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
  atExit '[ -n "$containerName" ] && podman rm -f "$containerName" >/dev/null 2>&1'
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
