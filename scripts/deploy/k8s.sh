#!/usr/bin/env bash
# Deployment check: the Kubernetes manifests rendered by kubectl, the Localhost seccomp profile beside
# them, and the tarnwell Deployment run as a pod by podman (`kube play`) with the built image, once
# under the runtime's default seccomp profile and once under the shipped io_uring profile, saying
# which engine the server runs in each.
# Runs alone: scripts/deploy/k8s.sh [--manifests DIR] [--image NAME:TAG]
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
partStart k8s "[--manifests DIR] [--image NAME:TAG]" "$@"
set -- "${partArgs[@]}"
manifests="" image=""
while [ $# -gt 0 ]; do
  case "$1" in
    --manifests) manifests=$(readlink -m "$2"); shift 2 ;;
    --image) image=$2; shift 2 ;;
    *) partUsageError ;;
  esac
done
manifests=${manifests:-$repo/deploy/k8s}
profile=$manifests/seccomp/tarnwell-io-uring.json

section "Kubernetes manifests (deploy/k8s)"
# render NAME DIR WANT-SECCOMP: kubectl kustomize, then kubectl's own parse into JSON, then the checks;
# leaves the objects in $work/NAME.json.
render() {
  local name=$1 dir=$2 want=$3 verdict
  if ! kubectl kustomize "$dir" >"$work/$name.yaml" 2>"$work/$name-kustomize.log"; then
    record FAIL "k8s render $name" "kubectl kustomize: $(grep -v Warning "$work/$name-kustomize.log" | tr '\n' ' ')"
    return 1
  fi
  # kubectl turns YAML into JSON offline with --local; run without a network so that it can never
  # reach for an API server (its default is localhost:8080).
  local netnsPrefix=()
  [ "$canNetns" = 1 ] && netnsPrefix=(unshare -n --)
  if ! KUBECONFIG=/dev/null "${netnsPrefix[@]}" kubectl annotate --local -o json -f "$work/$name.yaml" \
       tarnwell.check/rendered=yes >"$work/$name.json" 2>"$work/$name-json.log"; then
    record FAIL "k8s render $name" "rendered YAML does not parse: $(tr '\n' ' ' <"$work/$name-json.log")"
    return 1
  fi
  verdict=$(WANT_SECCOMP=$want python3 "$repo/scripts/deploy/k8s_manifests.py" "$work/$name.json")
  if [[ "$verdict" == ok* ]]; then
    record PASS "k8s render $name" "kubectl $kubectlVersion renders and parses: ${verdict#ok }"
  else
    record FAIL "k8s render $name" "$verdict"
    return 1
  fi
}

rendered=0
if ! command -v kubectl >/dev/null && ! needTool kubectl kubernetes-client; then
  record SKIP "k8s render" "$(toolMissing kubectl) (Debian package kubernetes-client)"
else
  kubectlVersion=$(kubectl version --client 2>/dev/null | sed -n 's/.*GitVersion:"\([^"]*\)".*/\1/p; s/^Client Version: //p' | head -1)
  render default "$manifests" RuntimeDefault && rendered=1
  render io-uring "$manifests/io-uring" Localhost || rendered=0
fi

# The profile: valid JSON in the OCI format, refusing by default, allowing the three io_uring calls;
# where podman's default profile is installed, the same as what seccomp_profile.py makes from it.
problems=()
notes=()
if ! python3 - "$profile" <<'PY' >"$work/profile.log" 2>&1; then
import json, sys
p = json.load(open(sys.argv[1]))
allowed = {n for r in p["syscalls"] if r["action"] == "SCMP_ACT_ALLOW" and not r.get("args") for n in r["names"]}
assert p["defaultAction"] in ("SCMP_ACT_ERRNO", "SCMP_ACT_KILL_PROCESS"), "default action " + p["defaultAction"]
missing = {"io_uring_setup", "io_uring_enter", "io_uring_register"} - allowed
assert not missing, "does not allow " + " ".join(sorted(missing))
assert {"SCMP_ARCH_X86_64", "SCMP_ARCH_AARCH64"} <= set(p["architectures"]), "architectures " + str(p["architectures"])
print("%d calls allowed" % len(allowed))
PY
  problems+=("$(tail -1 "$work/profile.log")")
else
  notes+=("$(tail -1 "$work/profile.log"), io_uring_* among them, default refuses")
fi
runtimeDefault=/usr/share/containers/seccomp.json
if [ -f "$runtimeDefault" ]; then
  if python3 "$repo/scripts/deploy/seccomp_profile.py" "$runtimeDefault" | cmp -s - "$profile"; then
    notes+=("equals $runtimeDefault plus io_uring (scripts/deploy/seccomp_profile.py)")
  else
    notes+=("differs from what seccomp_profile.py makes of this machine's $runtimeDefault (another containers-common version)")
  fi
fi
if [ ${#problems[@]} -eq 0 ]; then
  record PASS "seccomp profile" "$(IFS=';'; echo "${notes[*]}")"
else
  record FAIL "seccomp profile" "$(IFS=';'; echo "${problems[*]}")"
fi

section "the Deployment under podman (kube play)"
# play NAME OBJECTS EXPECT: one run of k8s_play.py in a private network namespace.
play() {
  local name=$1 objects=$2 expect=$3 out
  out=$(timeout -k 5 180 unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh \
        python3 "$repo/scripts/deploy/k8s_play.py" --objects "$objects" --image "$image" \
        --profile-root "$manifests/seccomp" --expect-engine "$expect" --work "$work" 2>&1 | tail -1)
  case "$out" in
    PASS\|* | FAIL\|* | SKIP\|*) record "${out%%|*}" "k8s pod $name" "${out#*|}" ;;
    *) record FAIL "k8s pod $name" "k8s_play.py: ${out:-no output}" ;;
  esac
}
if [ "$rendered" != 1 ]; then
  record SKIP "k8s pod" "needs the rendered manifests"
elif [ -z "$image" ]; then
  record SKIP "k8s pod" "no image given (--image; check-deploy.sh passes the one it built)"
elif [ "$canNetns" != 1 ]; then
  record SKIP "k8s pod" "cannot create a network namespace here (unshare -n) for the pod"
elif ! podmanProbe; then
  record SKIP "k8s pod" "$podmanReason"
elif ! podman image exists "$image" 2>/dev/null; then
  record SKIP "k8s pod" "no image $image in podman's storage"
elif ! command -v catatonit >/dev/null && ! needTool catatonit catatonit; then
  record SKIP "k8s pod" "$(toolMissing catatonit) (podman's pod infra container needs it)"
else
  # The default profile gives epoll when it refuses io_uring_setup, as podman's does; the shipped
  # Localhost profile must give io_uring wherever the kernel allows it.
  expectDefault=any
  [ -f "$runtimeDefault" ] && ! grep -q '"io_uring_setup"' "$runtimeDefault" && expectDefault=epoll
  expectLocal=io_uring
  [ "$(cat /proc/sys/kernel/io_uring_disabled 2>/dev/null || echo 0)" != 0 ] && expectLocal=any
  play "RuntimeDefault" "$work/default.json" "$expectDefault"
  play "Localhost io_uring" "$work/io-uring.json" "$expectLocal"
fi
