#!/usr/bin/env bash
# Runs kestrum-daemon on this machine, doing all its own set-up: installs the dependencies,
# builds the daemon, starts a local redis-server for it when no --redis is given (stopped again
# when the daemon exits) and runs the daemon in the foreground with a working configuration.
# Ctrl-C (SIGINT) or a plain `kill` of this script (SIGTERM) drains the daemon and ends
# everything: the script passes the signal on and stops its Redis only after the daemon exited.
#
#   bash scripts/run-daemon.sh [kestrum-daemon options...]
#
# Defaults: --client-id "$(hostname)" unless given; the SDK on /tmp/kestrum.sock, metrics on
# 127.0.0.1:9101 (the daemon's own defaults). KESTRUM_BUILD_DIR picks the build tree (build/).
# With KESTRUM_REDIS_URL set (the daemon reads it when --redis is absent; it keeps a password off
# the command line) no local redis-server is started either.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${KESTRUM_BUILD_DIR:-build}"
# README's configure line (ccache is chosen by CMakeLists.txt), so both share one tree's objects.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build_dir" --target kestrum-daemon -j "${KESTRUM_BUILD_JOBS:-$(nproc)}"
daemon="$build_dir/src/daemon/kestrum-daemon"

args=("$@")
has_option() {
  local a
  for a in "${args[@]}"; do
    [[ "$a" == "$1" || "$a" == "$1="* ]] && return 0
  done
  return 1
}

redis_pid=""
redis_dir=""
daemon_pid=""
cleanup() {
  # The daemon still needs Redis while it drains and deregisters: it goes first.
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
  fi
  if [ -n "$redis_dir" ]; then rm -rf "$redis_dir"; fi
}
trap cleanup EXIT

if ! has_option --redis && [ -z "${KESTRUM_REDIS_URL:-}" ]; then
  # A private redis-server on a free loopback port, in its own session so that Ctrl-C reaches
  # only the daemon, which still needs Redis while it drains and deregisters.
  port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  redis_dir="$(mktemp -d)"
  setsid redis-server --bind 127.0.0.1 --port "$port" --dir "$redis_dir" --save "" --appendonly no \
    --logfile "$redis_dir/redis.log" &
  redis_pid=$!
  for _ in $(seq 1 300); do
    if redis-cli -p "$port" ping 2>/dev/null | grep -q PONG; then break; fi
    if ! kill -0 "$redis_pid" 2>/dev/null; then
      echo "redis-server did not start; see $redis_dir/redis.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  redis-cli -p "$port" ping >/dev/null
  echo "started redis-server on 127.0.0.1:$port (pid $redis_pid)"
  args+=(--redis "redis://127.0.0.1:$port")
fi
if ! has_option --client-id; then
  args+=(--client-id "$(hostname)")
fi

# The daemon runs in the background so that the shell can pass SIGINT and SIGTERM on to it
# (a shell waiting for a foreground command runs its traps only after that command ended);
# the shell then waits until the daemon has drained and exited, and stops Redis on its way
# out. The subshell gives the daemon SIGINT's default back, which a background command of a
# script would otherwise ignore; Ctrl-C at a terminal reaches both, and the second signal
# changes nothing in a daemon already draining.
#
# Unless SPDLOG_LEVEL says otherwise: start-up and stop lines and changes of state (info), warnings
# and errors, but not the line per SDK call (with its keys) that the get, put and remove paths
# write at info; SPDLOG_LEVEL=info shows those too.
export SPDLOG_LEVEL="${SPDLOG_LEVEL:-info,kestrum::client::get=warn,kestrum::client::put=warn,kestrum::client::meta=warn}"
(trap - INT QUIT; exec "$daemon" "${args[@]}") &
daemon_pid=$!
trap 'kill -INT "$daemon_pid" 2>/dev/null || true' INT
trap 'kill -TERM "$daemon_pid" 2>/dev/null || true' TERM
set +e
# A trapped signal ends `wait` early: wait again until the daemon itself has exited.
while kill -0 "$daemon_pid" 2>/dev/null; do
  wait "$daemon_pid"
done
wait "$daemon_pid"
status=$?
set -e
exit "$status"
