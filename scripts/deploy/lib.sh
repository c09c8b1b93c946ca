# Shell pieces shared by scripts/check-deploy.sh, the per-artefact checks in scripts/deploy/ and
# scripts/release.sh. Sourced, never run. Needs bash.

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
