#!/usr/bin/env bash
# Removes what `cmake --install BUILD-DIR --prefix PREFIX` put under PREFIX, and nothing else:
#   scripts/uninstall.sh BUILD-DIR [PREFIX]      (PREFIX defaults to /usr/local)
# It installs the same build into a scratch folder first (DESTDIR) to learn the files that install
# writes, then deletes each one at PREFIX only when it holds the same bytes, so a file changed or
# replaced since (another install, a package) stays, and says so. It does not read the build's
# install_manifest.txt: cpack rewrites that file with the package's own list. Directories stay.
set -uo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(readlink -m "$1")
prefix=$(readlink -m "${2:-/usr/local}")
[ -f "$build/cmake_install.cmake" ] || { echo "uninstall: $build is no configured build folder" >&2; exit 2; }
stage=$(mktemp -d /tmp/tarnwell-uninstall.XXXXXX)
trap 'rm -rf "$stage"' EXIT
# The manifest cmake writes beside the build is saved and put back: this run must not change it.
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp -p "$manifest" "$stage.manifest"
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$stage.log" 2>&1
status=$?
if [ -f "$stage.manifest" ]; then mv "$stage.manifest" "$manifest"; else rm -f "$manifest"; fi
[ "$status" = 0 ] || { echo "uninstall: cannot list what the build installs: $(tail -2 "$stage.log")" >&2; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
removed=0 kept=0
while IFS= read -r -d '' staged; do
  target=${staged#"$stage"}
  if [ ! -e "$target" ] && [ ! -L "$target" ]; then
    continue
  elif cmp -s "$staged" "$target"; then
    rm -f "$target" && echo "removed $target" && ((++removed))
  else
    echo "kept $target: it differs from what this build installs"
    ((++kept))
  fi
done < <(find "$stage" -type f -print0 | sort -z)
echo "uninstall: $removed removed, $kept kept, under $prefix"
