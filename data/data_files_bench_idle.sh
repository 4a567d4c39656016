#!/usr/bin/env bash
# The idle agent: brivexd in the foreground against an unreachable collector
# for five collection periods (20 s each), in private mount and IPC
# namespaces with throwaway layers over its fixed directories (as the daemon
# tests run it). Prints the CPU time it used (user + system) and its peak
# resident memory (VmHWM), then stops it.
#
#   data/data_files_bench_idle.sh [path/to/brivexd] [periods]
#   BRIVEX_IDLE_CONF='SummaryPeriod 60' data/data_files_bench_idle.sh   # more brivex.conf lines
set -euo pipefail
cd "$(dirname "$0")/.."
agent=$(realpath "${1:-build/bin/brivexd}")
periods=${2:-5}
period=20

root=$(mktemp -d /var/tmp/brivex-idle-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/data" "$root/pid"
for d in etc opt run tmp; do mkdir -p "$root/layers/$d/up" "$root/layers/$d/work"; done
mkdir -p "$root/layers/etc/up/brivex"
printf 'Tenant 1\nCollectorID 4242\nCollectPeriod %d\n%s\n' "$period" "${BRIVEX_IDLE_CONF:-}" \
  > "$root/layers/etc/up/brivex/brivex.conf"
touch "$root/log"

unshare --mount --ipc --propagation private sh -c '
  for d in etc opt run tmp; do
    mount -t overlay overlay -o lowerdir=/$d,upperdir='"$root"'/layers/$d/up,workdir='"$root"'/layers/$d/work /$d
  done
  mount --bind '"$root"'/log /dev/log
  exec "$@"' sh "$agent" -D --datadir="$root/data" --piddir="$root/pid" >"$root/out.txt" 2>&1 &
pid=$!
sleep $((periods * period))
if ! kill -0 "$pid" 2>/dev/null; then
  echo "brivexd ended early:"; tail -20 "$root/out.txt"; exit 1
fi
ticks=$(getconf CLK_TCK)
read -r utime stime < <(awk '{ sub(/.*\) /, ""); print $12, $13 }' "/proc/$pid/stat")
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" || true
dirs=$(find "$root/data" -maxdepth 1 -name 'brivex-*' -type d | wc -l)
cpu_ms=$(( (utime + stime) * 1000 / ticks ))
echo "idle agent, $periods periods of ${period} s: CPU ${cpu_ms} ms (user $((utime * 1000 / ticks)) ms, system $((stime * 1000 / ticks)) ms), $((cpu_ms / periods)) ms per period"
echo "idle agent: peak RSS ${hwm} KiB, RSS at the end ${rss} KiB, data directories written: ${dirs}"
