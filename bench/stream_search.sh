#!/usr/bin/env bash
# Throughput of TStreamSearch::FindFirst over a 512 MiB text file for a text near its end, against
# grep -F -c over the same file in the same run (the file is read from the page cache by both).
# Ways: vEncANSI case-sensitive, vEncANSI ignoring case, vEncUnicodeLE. Prints MiB/s and the ratio
# ours/grep for each; the target is at least 0.5 for vEncANSI case-sensitive.
#
# Usage: bench/stream_search.sh [build folder]   (default: build; use an optimised build)
# Environment: SIZE_MIB (default 512), RUNS (best of, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
exe=$build/bench/bench_stream_search
size_mib=${SIZE_MIB:-512}
runs=${RUNS:-3}

[ -x "$exe" ] || { echo "stream_search: $exe not found; build the target bench_stream_search first" >&2; exit 1; }
command -v grep >/dev/null || { echo "stream_search: grep is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
file=$work/haystack.txt
needle='Zq7-Kelvora-needle-Xw'

# Random text lines (base64), then the needle as text and as UTF-16LE at an even offset, then 1 MiB
# more text: every search reads nearly the whole file.
text() { # bytes file
  head -c $(($1 * 3 / 4)) /dev/urandom | base64 -w 76 >"$2"
  truncate -s "$1" "$2"
}
text $(((size_mib - 1) * 1024 * 1024)) "$file"
text $((1024 * 1024)) "$work/tail.txt"
{
  printf '\nbefore %s after\n' "$needle"
  [ $(( $(stat -c %s "$file") % 2 )) -eq 0 ] || printf ' '
  printf '%s' "$needle" | iconv -f UTF-8 -t UTF-16LE
  printf '\n'
  cat "$work/tail.txt"
} >>"$file"
rm "$work/tail.txt"
bytes=$(stat -c %s "$file")
mib=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
cat "$file" >/dev/null

# Best wall time of a command in seconds.
best_time() {
  local best= t
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    t=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

grep_time=$(best_time grep -F -c "$needle" "$file")
grep_count=$(grep -F -c "$needle" "$file")
[ "$grep_count" -ge 1 ] || { echo "stream_search: grep did not find the needle" >&2; exit 1; }

echo "file: $mib MiB; grep -F -c: $grep_time s ($(awk -v m="$mib" -v t="$grep_time" 'BEGIN { printf "%.0f", m / t }') MiB/s)"
blind_needle=$(printf '%s' "$needle" | tr 'a-z' 'A-Z')
for way in "ansi:$needle" "ansi-blind:$blind_needle" "utf16le:$needle"; do
  mode=${way%%:*}
  text=${way#*:}
  read -r ours pos < <("$exe" "$file" "$text" "$mode" "$runs")
  [ "$pos" -ge 0 ] || { echo "stream_search: $mode did not find the needle" >&2; exit 1; }
  awk -v mode="$mode" -v m="$mib" -v ours="$ours" -v g="$grep_time" -v pos="$pos" 'BEGIN {
    printf "%-11s %8.3f s %7.0f MiB/s  ratio ours/grep %.2f  (found at %d)\n", mode, ours, m / ours, g / ours, pos }'
done
