#!/usr/bin/env bash
# Instructions per request of the head parser and the router, counted by callgrind in the
# parser_bench binary (built when Google Benchmark is installed):
#   bench/parser_bench.sh BUILD_DIR/parser_bench [COUNT]   per shape: the total, then the functions
# (SHAPES="minimal_40 ..." picks the shapes; all three by default)
# Only the calls of serveOne (parse, route, reset) are counted, so start-up and the set-up of the
# request buffer stay out of the figure.
set -euo pipefail

bin=${1:?usage: bench/parser_bench.sh PATH/parser_bench [COUNT]}
count=${2:-20000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for shape in ${SHAPES:-minimal_40 health_check_200 browser_600}; do
  file=$out/$shape.callgrind
  valgrind --tool=callgrind --callgrind-out-file="$file" --collect-atstart=no --toggle-collect='*serveOne*' \
    "$bin" --count "$count" "$shape" 2>/dev/null
  total=$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$file")
  echo "$shape: $((total / count)) instructions per request"
  # Each function's own instructions per request, inlined code counted with its caller, largest first.
  callgrind_annotate --threshold=100 "$file" 2>/dev/null |
    sed 's/(anonymous namespace):://g' | sed -n 's/^ *\([0-9,]*\) ([ 0-9.%]*) [^:]*:\([^(]*\)(.*/\1 \2/p' |
    awk -v n="$count" '{ gsub(",", "", $1); own[$2] += $1 } END { for (f in own) printf "  %7.1f  %s\n", own[f] / n, f }' |
    sort -rn | head -n 12
done
