#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite: the fuzz targets over
# their seed corpora, then everything else through CTest (the pytest suites of the Python module,
# the daemon and the fault scenarios are CTest entries too).
# Usage: scripts/test.sh [ctest args...]
# KESTRUM_BUILD_JOBS and KESTRUM_TEST_JOBS bound the build and test parallelism (default: one
# per processor). KESTRUM_WERROR=ON makes a compiler warning in the project's own code fail the
# build (this build's and the fuzz build's); it is on by default where CI=true, as CI services set.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# g++ 12 miscompiles capturing lambdas inside co_await expressions; refuse them early.
/usr/bin/python3 scripts/lint-coroutines.py

build_dir="${KESTRUM_BUILD_DIR:-build}"
# The configure line is README's (ccache is chosen by CMakeLists.txt), so that a tree README's
# commands built is reused as it is. KESTRUM_WERROR is passed only when asked for: otherwise the
# tree keeps what it was configured with, and its objects their compile commands.
if [ -z "${KESTRUM_WERROR:-}" ] && [ "${CI:-}" = true ]; then KESTRUM_WERROR=ON; fi
werror=()
if [ -n "${KESTRUM_WERROR:-}" ]; then
  export KESTRUM_WERROR
  werror=(-DKESTRUM_WERROR="$KESTRUM_WERROR")
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE=/usr/bin/python3 "${werror[@]}" ${KESTRUM_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "${KESTRUM_BUILD_JOBS:-$(nproc)}"

# Every fuzz target over its seed corpus (kept inputs of past findings included); a separate
# clang build in build-fuzz. Skipped, with a note, where clang is not installed.
if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  bash scripts/fuzz.sh --seed-only
else
  echo "fuzz seeds: skipped, clang is not installed (scripts/install-deps.sh installs it)"
fi

jobs="${KESTRUM_TEST_JOBS:-$(nproc)}"
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" "$@")
