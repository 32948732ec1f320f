#!/usr/bin/env bash
# Runs the soak in its full form: mixed SDK batch puts and gets through two kestrum-daemon
# processes and a cache node for 20 minutes (--minutes N sets another length), sampling the
# resident memory and open descriptors of every process. Builds kestrum-daemon in the build
# folder (KESTRUM_BUILD_DIR, default "build"). Prints one "FIGURES {...}" line; the samples go to
# <build folder>/soak-samples.jsonl and the figures to <build folder>/soak-figures.json. Fails
# on a wrong byte, a process that died or stopped answering, or memory or descriptors that grew
# after the warm-up. The short form of the same run is a CTest entry (label "reliability").
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build-target.sh kestrum-daemon
build_dir="${KESTRUM_BUILD_DIR:-build}"

KESTRUM_DAEMON="$PWD/$build_dir/src/daemon/kestrum-daemon" \
  /usr/bin/python3 tests/reliability/soak.py --out "$PWD/$build_dir" "$@"
