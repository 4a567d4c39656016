#!/usr/bin/env bash
# The idle agent: brivexd in the foreground against an unreachable collector
# for five collection periods (20 s each), in private mount and IPC
# namespaces with throwaway layers over its fixed directories (as the daemon
# tests run it; the start-up is data/bench_common.sh). Prints the CPU time it
# used (user + system) and its peak resident memory (VmHWM), then stops it.
#
#   data/data_files_bench_idle.sh [path/to/brivexd] [periods]
#   BRIVEX_IDLE_CONF='SummaryPeriod 60' data/data_files_bench_idle.sh   # more brivex.conf lines
set -euo pipefail
cd "$(dirname "$0")/.."
. data/bench_common.sh
agent=$(realpath "${1:-build/bin/brivexd}")
periods=${2:-5}
period=20

bench_init idle
bench_start_agent "$agent" "$period"
pid=$agent_pid
sleep $((periods * period))
bench_check_alive
ticks=$(getconf CLK_TCK)
read -r utime stime < <(awk '{ sub(/.*\) /, ""); print $12, $13 }' "/proc/$pid/stat")
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
bench_stop
dirs=$(find "$root/data" -maxdepth 1 -name 'brivex-*' -type d | wc -l)
cpu_ms=$(( (utime + stime) * 1000 / ticks ))
echo "idle agent, $periods periods of ${period} s: CPU ${cpu_ms} ms (user $((utime * 1000 / ticks)) ms, system $((stime * 1000 / ticks)) ms), $((cpu_ms / periods)) ms per period"
echo "idle agent: peak RSS ${hwm} KiB, RSS at the end ${rss} KiB, data directories written: ${dirs}"
