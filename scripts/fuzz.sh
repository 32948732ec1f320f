#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (in build-fuzz) and runs every one of them.
#
#   scripts/fuzz.sh [--seconds N] [--parallel P] [target...]
#       Each target fuzzes for N seconds (default 600), at most P at a time (default 1), under
#       nice -n 15. New inputs go to build-fuzz/fuzz-corpus/<target> (the seeds in
#       fuzz/corpus/<target> are only read), each run's output to build-fuzz/fuzz-logs/<target>.log.
#       At the end each target's executions and time are printed.
#   scripts/fuzz.sh --seed-only [target...]
#       Each target once over its seed corpus only: the short form the test script runs.
#
# A crash, leak or undefined behaviour stops that target, writes the input to
# build-fuzz/fuzz-artifacts/<target>-* and makes the script exit non-zero. Keep such an
# input as a seed in fuzz/corpus/<target>/ once the code is fixed, so --seed-only replays it.
# Needs Debian's clang (clang 14 and its libFuzzer runtime; scripts/install-deps.sh has it).
# KESTRUM_WERROR=ON (scripts/test.sh passes it on in CI) makes a compiler warning fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
parallel=1
seed_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    --seed-only) seed_only=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "fuzz.sh: clang is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

all_targets=(tcp_frames remote_rpc_frames nixl_control sdk_codec grpc_frames object_json object_json_readers
  options_json redis_url cli_args)
if [ "${#targets[@]}" -eq 0 ]; then targets=("${all_targets[@]}"); fi

build_dir="${KESTRUM_FUZZ_BUILD_DIR:-build-fuzz}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE=/usr/bin/python3 -DKESTRUM_BUILD_TESTS=OFF -DKESTRUM_BUILD_FUZZ=ON \
  -DKESTRUM_WERROR="${KESTRUM_WERROR:-OFF}" "${launcher[@]}" >/dev/null
cmake --build "$build_dir" --target kestrum_fuzz_targets -j "${KESTRUM_BUILD_JOBS:-$(nproc)}"

bin_dir="$build_dir/fuzz"
artifacts="$build_dir/fuzz-artifacts"
logs="$build_dir/fuzz-logs"
mkdir -p "$artifacts" "$logs"

if [ "$seed_only" -eq 1 ]; then
  failed=()
  for t in "${targets[@]}"; do
    # -runs=0: every seed once, nothing new generated or written.
    if "$bin_dir/fuzz_$t" -runs=0 -artifact_prefix="$artifacts/$t-" "fuzz/corpus/$t" >"$logs/$t.seeds.log" 2>&1; then
      echo "fuzz seeds: $t ok ($(find "fuzz/corpus/$t" -type f | wc -l) inputs)"
    else
      echo "fuzz seeds: $t FAILED, see $logs/$t.seeds.log"
      tail -n 30 "$logs/$t.seeds.log"
      failed+=("$t")
    fi
  done
  [ "${#failed[@]}" -eq 0 ] || { echo "fuzz seeds failed: ${failed[*]}"; exit 1; }
  exit 0
fi

run_one() {
  local t="$1" rc=0
  mkdir -p "$build_dir/fuzz-corpus/$t"
  nice -n 15 "$bin_dir/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=60 \
    -rss_limit_mb=2048 -artifact_prefix="$artifacts/$t-" \
    "$build_dir/fuzz-corpus/$t" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$t.rc"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 2; done
  echo "fuzzing $t for ${seconds}s (log: $logs/$t.log)"
  rm -f "$logs/$t.rc"
  run_one "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  execs=$(grep -m1 '^stat::number_of_executed_units' "$logs/$t.log" | awk '{print $2}' || true)
  done_line=$(grep -m1 '^Done [0-9]* runs' "$logs/$t.log" || true)
  echo "$t: executions=${execs:-?} ${done_line:+($done_line)}"
  [ "$(cat "$logs/$t.rc" 2>/dev/null || echo 1)" = 0 ] || failed+=("$t")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that stopped on a finding: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
