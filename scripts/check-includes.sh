#!/usr/bin/env bash
# Keeps the layers of http/ apart by what their files include from the project:
#   http/*.h       (shared)   the shared headers only
#   http/wire/     the shared headers and wire/
#   http/engine/   the shared headers and engine/
#   http/serve/    the shared headers, wire/, serve/ and the engine interface (engine/engine.h),
#                  never a concrete engine
#   http/process/  anything
# Prints each include that breaks the rule as FILE:LINE: INCLUDE and exits 1 when there is one.
# With a folder argument it checks that tree instead of the repository's http/.
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2

allowed() {  # allowed LAYER INCLUDED
  local layer=$1 inc=$2
  case "$inc" in
    http/*/*) ;;
    http/*) return 0 ;;  # a shared header
    *) return 0 ;;       # not the project's
  esac
  case "$layer" in
    process) return 0 ;;
    shared) return 1 ;;
    wire | engine) [[ "$inc" == "http/$layer/"* ]] ;;
    serve) [[ "$inc" == http/wire/* || "$inc" == http/serve/* || "$inc" == http/engine/engine.h ]] ;;
    *) return 1 ;;  # a folder the rule does not know: name it above first
  esac
}

broken=0
checked=0
while IFS= read -r file; do
  rel=${file#http/}
  if [[ "$rel" == */* ]]; then layer=${rel%%/*}; else layer=shared; fi
  checked=$((checked + 1))
  while IFS=: read -r line inc; do
    inc=${inc#*\"}
    inc=${inc%\"*}
    if ! allowed "$layer" "$inc"; then
      echo "$file:$line: $inc (the $layer layer may not include it)"
      broken=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done < <(find http -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$checked" = 0 ]; then
  echo "no sources under $root/http" >&2
  exit 2
fi
exit "$broken"
