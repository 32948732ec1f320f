#!/usr/bin/env bash
# Runs the fault scenarios (tests/reliability) in their full form: longer loads, more keys.
# Builds kestrum-reliability-node in the build folder (KESTRUM_BUILD_DIR, default "build") and
# runs every scenario with pytest; each prints one "FIGURES {...}" line, and all of them are
# collected in <build folder>/reliability-figures.jsonl (KESTRUM_RELIABILITY_REPORT sets another file).
# Extra arguments go to pytest, e.g. -k slot_reuse. The short form of the same scenarios runs
# in CTest (label "reliability").
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build-target.sh kestrum-reliability-node
build_dir="${KESTRUM_BUILD_DIR:-build}"

report="${KESTRUM_RELIABILITY_REPORT:-$PWD/$build_dir/reliability-figures.jsonl}"
: > "$report"
KESTRUM_RELIABILITY_FULL=1 KESTRUM_RELIABILITY_REPORT="$report" \
  KESTRUM_RELIABILITY_NODE="$PWD/$build_dir/tests/reliability/kestrum-reliability-node" \
  /usr/bin/python3 -m pytest -s -p no:cacheprovider tests/reliability/test_faults.py "$@"
echo "figures: $report"
