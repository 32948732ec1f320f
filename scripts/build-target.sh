#!/usr/bin/env bash
# Installs what is missing and builds the given targets in the build folder (KESTRUM_BUILD_DIR,
# default "build"), configuring it first when it is not configured yet. Used by the scripts that
# run one program in its full form (reliability.sh, soak.sh).
# Usage: scripts/build-target.sh <target>...
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${KESTRUM_BUILD_DIR:-build}"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=/usr/bin/python3
fi
cmake --build "$build_dir" -j "${KESTRUM_BUILD_JOBS:-$(nproc)}" --target "$@"
