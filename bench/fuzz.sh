#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and UndefinedBehaviorSanitizer) in
# their own folder, runs every saved finding of fuzz/regressions/<target>/ once, then fuzzes each
# target for SECONDS seconds, as many at once as there are cores, from its committed seeds (fuzz/corpus/<target>/)
# and the inputs earlier runs in the same folder collected (<build>/fuzz-corpus/<target>/).
# Prints per target the executions, the coverage (edges and features) and the corpus size, and
# fails on any finding: a crash, a sanitizer report, a broken invariant, a leak, an input slower
# than 10 s or a memory use above 2 GiB. The finding's input is kept in <build>/findings/<target>/.
#
# Usage: bench/fuzz.sh SECONDS [TARGET...]   (targets: the names in fuzz/CMakeLists.txt; default all)
# Environment: FUZZ_BUILD (the build folder, default build-fuzz), FUZZ_JOBS (build jobs, default nproc),
# FUZZ_PARALLEL (targets fuzzed at once, default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: bench/fuzz.sh SECONDS [TARGET...]}
shift
build=${FUZZ_BUILD:-build-fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^kelvora_fuzz_target(\([a-z]*\) .*/\1/p' fuzz/CMakeLists.txt)
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_FUZZ=ON \
    -DKELVORA_TESTS=OFF -DKELVORA_BENCH=OFF -DKELVORA_CONSOLE=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j"${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

# Fuzzes one target; prints its summary line (and the log's tail on a finding) into <build>/fuzz-<target>.result.
fuzz_one() {
  local target=$1
  local exe=$build/fuzz/fuzz_$target corpus=$build/fuzz-corpus/$target findings=$build/findings/$target
  local log=$build/fuzz-$target.log result=$build/fuzz-$target.result
  mkdir -p "$corpus" "$findings"
  local options=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=$findings/")
  if [ -f "fuzz/$target.dict" ]; then options+=("-dict=fuzz/$target.dict"); fi

  local regressions=(fuzz/regressions/"$target"/*)
  if [ -e "${regressions[0]}" ] && ! "$exe" "${options[@]}" "${regressions[@]}" >"$log" 2>&1; then
    { echo "fuzz $target: a saved finding fails again (see $log)"; tail -n 30 "$log"; } >"$result"
    return 1
  fi
  local started=$SECONDS outcome=ok
  if ! "$exe" "${options[@]}" -max_total_time="$seconds" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    outcome="FINDING in $findings (see $log)"
  fi
  local elapsed=$((SECONDS - started)) runs status cov ft corp
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  status=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$status")
  {
    echo "fuzz $target: ${elapsed} s, ${runs:-?} executions, cov ${cov:-?} edges, ft ${ft:-?} features, corpus ${corp:-?}: $outcome"
    if [ "$outcome" != ok ]; then tail -n 40 "$log"; fi
  } >"$result"
  [ "$outcome" = ok ]
}

# As many targets at once as there are cores: each fuzzer is one process on one core.
parallel=${FUZZ_PARALLEL:-$(nproc)}
pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  fuzz_one "$target" &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${targets[$i]}"); fi
  cat "$build/fuzz-${targets[$i]}.result"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
