#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in its own folder
# (build-sanitize) and runs the whole CTest suite there. Run it before closing any change that
# touches concurrency or memory. Usage: scripts/sanitize.sh [ctest args...]
#
# Sanitizer options stay at their defaults (leak checking on, the first ASan report ends the
# process); UBSan, which only prints by default, is made to stop too, so that its reports fail
# the suite instead of scrolling by. KESTRUM_BUILD_JOBS and KESTRUM_TEST_JOBS bound the build
# and test parallelism (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
/usr/bin/python3 scripts/lint-coroutines.py

build_dir="${KESTRUM_SANITIZE_BUILD_DIR:-build-sanitize}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Line tables only (-g1): enough for the sanitizers' stack traces, while full debug information
# in each of the ninety-odd instrumented test executables would take more than 50 GB of disk.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DPython_EXECUTABLE=/usr/bin/python3 -DKESTRUM_SANITIZE=ON "${launcher[@]}" \
  -DKESTRUM_PYTHON_PACKAGE_DIR="$PWD/$build_dir/python/kestrum"
cmake --build "$build_dir" -j "${KESTRUM_BUILD_JOBS:-$(nproc)}"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
(cd "$build_dir" && ctest --output-on-failure -j "${KESTRUM_TEST_JOBS:-$(nproc)}" "$@")
