#!/usr/bin/env bash
# Deployment check: the release artefacts of both architectures (scripts/release.sh), built twice
# from the committed tree in two folders and compared byte for byte.
# Runs alone: scripts/deploy/release-set.sh [--no-repro]
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
partStart release-set "[--no-repro]" "$@"
set -- "${partArgs[@]}"
repro=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-repro) repro=0; shift ;;
    *) partUsageError ;;
  esac
done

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
      ref=localhost/tarnwell-release-$$-$name:$(versionOf "$work/release-a/out/build/amd64-static")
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
  atExit releaseImagesRemove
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
    # Without the arm64 build (its SKIP line is above) the list holds the amd64 image alone.
    arches=amd64
    [ -d "$releaseA/arm64" ] && arches=amd64,arm64
    verdict=$(python3 "$repo/scripts/deploy/image_index.py" "$releaseA/image" "$arches")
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
    size "$file: $(sizeOf "$releaseA/$file") bytes, sha256 $digest"
  done <"$releaseA/SHA256SUMS"
  if [ -f "$releaseA/image/index.json" ]; then
    size "image manifest list: $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' "$releaseA/image/index.json")"
  fi
  size "release set (sha256 of SHA256SUMS, commit $commit): $(sha256sum "$releaseA/SHA256SUMS" | cut -c1-64)"
fi
