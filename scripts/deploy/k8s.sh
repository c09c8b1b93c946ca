# Deployment check: the Kubernetes manifests: rendered and checked.
# Sourced by scripts/check-deploy.sh, which holds the options, the bookkeeping and the summary.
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
