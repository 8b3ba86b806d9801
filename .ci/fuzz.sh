#!/usr/bin/env bash
# A short run of every fuzz target from its corpus, in a Clang build with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer. Usage: bash .ci/fuzz.sh [seconds]
# (the build folder is $FUZZ_BUILD, build-fuzz by default).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${FUZZ_BUILD:-build-fuzz}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DVELT_FUZZ=ON -DVELT_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(reader compiler veltl predictor)
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  # New inputs go to the scratch folder; the checked-in corpus is only read.
  "$build/tests/fuzz/fuzz_$t" "${dict[@]}" -seed=1 -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=4096 -max_len=8192 -artifact_prefix="$work/$t/" "$work/$t" "tests/fuzz/corpus/$t" \
    >"$work/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -E '^Done [0-9]+ runs' "$work/$t.log" || echo done)"
  else
    echo "fuzz_$t FAILED:"
    tail -n 60 "$work/$t.log"
    failed=1
  fi
done
exit $failed
