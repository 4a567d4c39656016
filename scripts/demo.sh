#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent's main job on this
# machine: brivexd in the foreground with every directory under demo/ (a
# local folder), showing its start banner and log. Ctrl-C stops it.
#
#   scripts/demo.sh               # runs until Ctrl-C
#   scripts/demo.sh --for 70      # stops after 70 seconds
set -euo pipefail
cd "$(dirname "$0")/.."

run_for=0
while [ $# -gt 0 ]; do
  case "$1" in
    --for) run_for=$2; shift 2 ;;
    *) echo "usage: $0 [--for SECONDS]" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target brivexd

demo=$(pwd)/demo
mkdir -p "$demo/data" "$demo/pid"
# The agent reads /etc/brivex: in the demo that directory comes from a
# throwaway layer over /etc in a private mount namespace, so the host's /etc
# is never written.
for d in etc opt; do mkdir -p "$demo/layers/$d/up" "$demo/layers/$d/work"; done
mkdir -p "$demo/layers/etc/up/brivex"
cat > "$demo/layers/etc/up/brivex/brivex.conf" <<CONF
# brivex.conf of the demo
DataDir $demo/data
Tenant 1
CollectPeriod 20
CONF

echo "== brivexd in the foreground (data: $demo/data, pid file: $demo/pid/brivexd.pid) =="
unshare --mount --ipc --propagation private sh -c '
  for d in etc opt; do
    mount -t overlay overlay -o lowerdir=/$d,upperdir='"$demo"'/layers/$d/up,workdir='"$demo"'/layers/$d/work /$d
  done
  exec "$@"' sh build/bin/brivexd -D --datadir="$demo/data" --piddir="$demo/pid" &
agent_pid=$!
stop() {
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid"
    wait "$agent_pid" || true
  fi
  agent_pid=
}
trap stop EXIT INT TERM

if [ "$run_for" -gt 0 ]; then
  sleep "$run_for"
  stop
else
  wait "$agent_pid" || true
fi
