#!/usr/bin/env bash
# Builds the release artefacts of the tree this script sits in, for x86-64 and arm64, into OUT:
#   amd64/tarnwell, amd64/tarnwell-scale    static, stripped (x86-64)
#   arm64/tarnwell, arm64/tarnwell-scale    static, stripped (aarch64, Debian's cross toolchain)
#   tarnwell_VERSION_amd64.deb              cpack of the dynamic release build
#   tarnwell_VERSION_arm64.deb              cpack of the static arm64 build
#   image/                                  OCI layout: one manifest list over both images
#   SHA256SUMS                              digest of every file above; its own digest names the set
# The same commit gives the same bytes in any folder at any time: build paths are mapped out, and
# every timestamp (package members, image layers and history) is SOURCE_DATE_EPOCH, by default the
# time of the tree's last commit. Build directories stay in OUT/build. An artefact whose tools are
# missing (podman, the cross compiler) is left out with a SKIP line.
#   scripts/release.sh OUT [--image-name NAME]   (NAME defaults to localhost/tarnwell)
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
out=$(readlink -m "$1"); shift
imageName=localhost/tarnwell
while [ $# -gt 0 ]; do
  case "$1" in
    --image-name) imageName=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null) ||
    { echo "release: no git history here; set SOURCE_DATE_EPOCH" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
mkdir -p "$out/build" "$out/amd64"
failed=0
fail() { echo "FAIL: release $1: $2"; failed=1; }

# build NAME CMAKE-ARGS...: a Release build without tests in OUT/build/NAME.
build() {
  local name=$1; shift
  local dir=$out/build/$name
  cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWELL_TESTS=OFF "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1 || { tail -20 "$dir.log"; return 1; }
}
# deb NAME: cpack in OUT/build/NAME; the package lands in OUT.
deb() {
  local dir=$out/build/$1
  (cd "$dir" && rm -f tarnwell_*.deb && cpack -G DEB >"$dir-cpack.log" 2>&1) &&
    cp "$dir"/tarnwell_*.deb "$out/" || { tail -5 "$dir-cpack.log"; return 1; }
}
# why LOG: the last line of a log that says something, for a FAIL line.
why() { grep -v '^\s*$' "$1" 2>/dev/null | tail -1 | cut -c1-300; }

if build amd64-static -DTARNWELL_STATIC=ON; then
  cp "$out/build/amd64-static/tarnwell" "$out/build/amd64-static/tarnwell-scale" "$out/amd64/"
else
  fail "amd64 static" "build failed: $(why "$out/build/amd64-static.log") (log: $out/build/amd64-static.log)"
fi
if build amd64-release -DTARNWELL_STATIC=OFF; then
  deb amd64-release || fail "amd64 deb" "cpack failed: $(why "$out/build/amd64-release-cpack.log")"
else
  fail "amd64 release" "build failed: $(why "$out/build/amd64-release.log") (log: $out/build/amd64-release.log)"
fi
haveArm=0
if ! command -v aarch64-linux-gnu-g++ >/dev/null; then
  echo "SKIP: release arm64: no aarch64-linux-gnu-g++ (Debian package g++-aarch64-linux-gnu)"
elif "$repo/scripts/cross-arm64.sh" --no-tests --build-dir "$out/build/arm64" >/dev/null; then
  mkdir -p "$out/arm64"
  cp "$out/build/arm64/tarnwell" "$out/build/arm64/tarnwell-scale" "$out/arm64/"
  haveArm=1
  deb arm64 || fail "arm64 deb" "cpack failed: $(why "$out/build/arm64-cpack.log")"
else
  fail "arm64" "cross build failed (log: $out/build/arm64/cross-arm64.log)"
fi

# The image: one build per architecture from the Containerfile (it only copies the binaries, so
# nothing runs under emulation), then a manifest list in a fixed order, written as an OCI layout.
# --timestamp fixes the creation time, the history and the file times in the layers; --no-cache
# keeps steps cached by an earlier build (with other times) out of the image.
# shellcheck source=deploy/lib.sh
. "$repo/scripts/deploy/lib.sh"
if ! podmanProbe; then
  echo "SKIP: release image: $podmanReason"
elif [ -f "$out/amd64/tarnwell" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/build/amd64-static/CMakeCache.txt")
  ref=$imageName:$version
  context=$out/build/image-context
  rm -rf "$context" "$out/image"
  arches=(amd64)
  [ "$haveArm" = 1 ] && arches+=(arm64)
  podman manifest rm "$ref" >/dev/null 2>&1
  if ! podman manifest create "$ref" >"$out/build/image.log" 2>&1; then
    why=$(grep -v '^\s*$' "$out/build/image.log" | tail -1 | cut -c1-300)
    # A plain image under the list's name blocks the list; say which, rather than remove someone's image.
    if podman image exists "$ref" 2>/dev/null; then
      why="$why (a plain image is tagged $ref; remove it with 'podman rmi $ref' or choose --image-name)"
    fi
    fail image "podman manifest create $ref failed: $why"
    arches=()  # nothing to add the images to
  fi
  for arch in "${arches[@]}"; do
    mkdir -p "$context/$arch"
    cp "$out/$arch/tarnwell" "$out/$arch/tarnwell-scale" "$context/$arch/"
    podman rmi -f "$ref-$arch" >/dev/null 2>&1
    if podman build --no-cache --pull=never --network=none --timestamp "$SOURCE_DATE_EPOCH" --platform "linux/$arch" \
         --build-arg TARGETARCH="$arch" -f "$repo/deploy/Containerfile" -t "$ref-$arch" "$context" >>"$out/build/image.log" 2>&1 &&
       podman manifest add "$ref" "containers-storage:$ref-$arch" >>"$out/build/image.log" 2>&1; then
      :
    else
      fail image "building the $arch image failed: $(tail -3 "$out/build/image.log" | tr '\n' ' ')"
    fi
  done
  if [ ${#arches[@]} -gt 0 ]; then
    podman manifest push --quiet --all --format oci "$ref" "oci:$out/image" >>"$out/build/image.log" 2>&1 ||
      fail image "writing the OCI layout failed: $(tail -3 "$out/build/image.log" | tr '\n' ' ')"
  fi
fi

(cd "$out" && find . -path ./build -prune -o -type f ! -name SHA256SUMS -print | sed 's#^\./##' | LC_ALL=C sort |
  xargs -r sha256sum >SHA256SUMS)
echo "release: $(sha256sum "$out/SHA256SUMS" | cut -c1-64) (sha256 of SHA256SUMS), $(wc -l <"$out/SHA256SUMS") files, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
exit "$failed"
