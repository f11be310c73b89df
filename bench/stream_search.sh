#!/usr/bin/env bash
# Throughput of TStreamSearch::FindFirst over a 512 MiB file for a text near its end, against grep
# over the same file in the same run; both read the file from the page cache.
#
# Files: ansi.txt holds random text lines (base64) with the needle near the end and a second needle
# near the start for the backward search; utf16le.txt holds the same kind of text encoded as
# UTF-16LE, of the same size, with the needle near the end.
# Ways (kelvora's search against grep's):
#   ansi            vEncANSI, case-sensitive        grep -F -c NEEDLE ansi.txt
#   ansi-blind      vEncANSI, ignoring case         grep -F -i -c NEEDLE ansi.txt
#   utf16le         vEncUnicodeLE, case-sensitive   grep -F -a -c -f (the needle's UTF-16LE bytes) utf16le.txt
#   utf16le/ascii   vEncUnicodeLE, case-sensitive   grep -F -c NEEDLE ansi.txt (an ASCII file of equal size)
#   utf16le-blind   vEncUnicodeLE, ignoring case    grep -F -i -a -c -f (the needle's UTF-16LE bytes) utf16le.txt
#   ansi-words      vEncANSI, whole words           grep -F -w -c NEEDLE ansi.txt
#   ansi-backward   vEncANSI, backward from the end grep -F -c FIRST-NEEDLE ansi.txt (grep reads it all too)
# Both round orders are measured (grep first, kelvora first), ROUNDS rounds each; printed are the
# medians of the wall times and the ratio grep time / kelvora time (above 1: kelvora is faster).
# kelvora's time is that of the search alone, measured inside bench_stream_search; grep's is that of
# the whole process, which starts in about a millisecond.
# Targets: ansi at least 1.0, ansi-blind at least 0.8, utf16le at least 0.8.
#
# Usage: bench/stream_search.sh [build folder]   (default: build; use an optimised build)
# Environment: SIZE_MIB (default 512), ROUNDS (per order, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

bench_name=stream_search
build=${1:-build}
exe=$build/bench/bench_stream_search
size_mib=${SIZE_MIB:-512}
rounds=${ROUNDS:-5}
work=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
source bench/lib.sh
trap bench_cleanup EXIT

[ -x "$exe" ] || fail "$exe not found; build the target bench_stream_search first"
command -v grep >/dev/null || fail "grep is missing"
command -v iconv >/dev/null || fail "iconv is missing"

needle='Zq7-Kelvora-needle-Xw'
first_needle='Yw3-Kelvora-first-Qp'
blind_needle=$(printf '%s' "$needle" | tr 'a-z' 'A-Z')
printf '%s' "$needle" | iconv -f UTF-8 -t UTF-16LE >"$work/needle16"
printf '%s' "$blind_needle" | iconv -f UTF-8 -t UTF-16LE >"$work/blind16"

text() { # bytes file: random base64 lines
  head -c $(($1 * 3 / 4 + 100)) /dev/urandom | base64 -w 76 >"$2"
  truncate -s "$1" "$2"
}
total=$((size_mib * 1024 * 1024))
tail_bytes=$((1024 * 1024))
# Text, the needle in a line of its own, then 1 MiB more text: every search reads nearly the whole
# file. The needle's position is checked in every round.
text "$tail_bytes" "$work/ansi.txt"
text $((total - 2 * tail_bytes - 100)) "$work/body.txt"
text "$tail_bytes" "$work/tail.txt"
first_pos=$(($(stat -c %s "$work/ansi.txt") + 8))
printf '\nbefore %s after\n' "$first_needle" >>"$work/ansi.txt"
cat "$work/body.txt" >>"$work/ansi.txt"
ansi_pos=$(($(stat -c %s "$work/ansi.txt") + 8))
{
  printf '\nbefore %s after\n' "$needle"
  cat "$work/tail.txt"
} >>"$work/ansi.txt"
rm "$work/body.txt"
text $(((total - tail_bytes - 100) / 2)) "$work/half.txt"
iconv -f UTF-8 -t UTF-16LE "$work/half.txt" >"$work/utf16le.txt"
utf16_pos=$(($(stat -c %s "$work/utf16le.txt") + 16))
{
  printf '\nbefore %s after\n' "$needle"
  head -c $((tail_bytes / 2)) "$work/tail.txt"
} | iconv -f UTF-8 -t UTF-16LE >>"$work/utf16le.txt"
rm "$work/tail.txt" "$work/half.txt"
cat "$work/ansi.txt" "$work/utf16le.txt" >/dev/null

mib_of() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }
echo "ansi.txt: $(mib_of "$work/ansi.txt") MiB; utf16le.txt: $(mib_of "$work/utf16le.txt") MiB;" \
  "grep $(grep --version | head -1 | awk '{ print $NF }'); $rounds rounds per order"

# Wall time of a command in seconds; its output must be a positive count.
time_grep() {
  local start end count
  start=$EPOCHREALTIME
  count=$("$@")
  end=$EPOCHREALTIME
  [ "$count" -ge 1 ] || fail "grep found nothing: $*"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

# Time of kelvora's search; the position must be the expected one.
time_kelvora() { # file text mode expected-position
  local took pos
  read -r took pos < <("$exe" "$1" "$2" "$3")
  [ "$pos" = "$4" ] || fail "$3 found the needle at $pos, not at $4"
  echo "$took"
}

printf '%-14s %-13s %9s %9s %9s %9s %6s %7s\n' way order grep_s kelv_s grep_MiBs kelv_MiBs ratio target
# way target grep-file kelvora-file text mode position -- grep arguments
compare() {
  local way=$1 target=$2 gfile=$3 kfile=$4 text=$5 mode=$6 pos=$7 order gs ks g k
  shift 8
  for order in grep-first kelvora-first; do
    gs=()
    ks=()
    for _ in $(seq "$rounds"); do
      if [ "$order" = grep-first ]; then
        gs+=("$(time_grep grep "$@" "$gfile")")
        ks+=("$(time_kelvora "$kfile" "$text" "$mode" "$pos")")
      else
        ks+=("$(time_kelvora "$kfile" "$text" "$mode" "$pos")")
        gs+=("$(time_grep grep "$@" "$gfile")")
      fi
    done
    g=$(printf '%s\n' "${gs[@]}" | median)
    k=$(printf '%s\n' "${ks[@]}" | median)
    awk -v w="$way" -v o="$order" -v g="$g" -v k="$k" -v t="$target" \
      -v gm="$(mib_of "$gfile")" -v km="$(mib_of "$kfile")" 'BEGIN {
      printf "%-14s %-13s %9.3f %9.3f %9.0f %9.0f %6.2f %7s\n", w, o, g, k, gm / g, km / k, g / k, t }'
  done
}

compare ansi ">=1.0" "$work/ansi.txt" "$work/ansi.txt" "$needle" ansi "$ansi_pos" -- -F -c "$needle"
compare ansi-blind ">=0.8" "$work/ansi.txt" "$work/ansi.txt" "$blind_needle" ansi-blind "$ansi_pos" -- \
  -F -i -c "$blind_needle"
compare utf16le ">=0.8" "$work/utf16le.txt" "$work/utf16le.txt" "$needle" utf16le "$utf16_pos" -- \
  -F -a -c -f "$work/needle16"
compare utf16le/ascii ">=0.8" "$work/ansi.txt" "$work/utf16le.txt" "$needle" utf16le "$utf16_pos" -- \
  -F -c "$needle"
compare utf16le-blind - "$work/utf16le.txt" "$work/utf16le.txt" "$blind_needle" utf16le-blind "$utf16_pos" -- \
  -F -i -a -c -f "$work/blind16"
compare ansi-words - "$work/ansi.txt" "$work/ansi.txt" "$needle" ansi-words "$ansi_pos" -- -F -w -c "$needle"
compare ansi-backward - "$work/ansi.txt" "$work/ansi.txt" "$first_needle" ansi-backward "$first_pos" -- \
  -F -c "$first_needle"
