#!/usr/bin/env bash
# Configures and builds kestrum-bench in its own folder (build-bench, without the test suites)
# and runs it; every argument goes to kestrum-bench (e.g. --quick, --filter '^tcp/',
# --repetitions 11, --runtime-threads 2, --hog for a run with every processor busy,
# --json out.json). The bench starts its own redis-server on a free loopback port and uses a
# temp dir on disk ($TMPDIR, else /var/tmp) for the shared-filesystem rows.
# KESTRUM_BENCH_BUILD_DIR and KESTRUM_BUILD_JOBS set the folder and the build parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${KESTRUM_BENCH_BUILD_DIR:-build-bench}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE=/usr/bin/python3 -DKESTRUM_BUILD_BENCH=ON -DKESTRUM_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j "${KESTRUM_BUILD_JOBS:-$(nproc)}" --target kestrum-bench

exec "$build_dir/bench/kestrum-bench" "$@"
