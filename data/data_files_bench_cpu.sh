#!/usr/bin/env bash
# A whole data collector period under load: the agent's CPU time per 20 s of
# wall time beside collectd's, on the same host in the same run, at about
# 200 and about 2,000 processes (sleepers started by this script up to each
# total, ended by their pids). brivexd runs with its defaults (a collection
# every 20 s, the non-intercepted processes updated every 5 s and reported
# in every data directory), collectd with cpu, memory, swap, load, df, disk,
# interface and processes at its default 10 s interval; at 2,000 a second
# collectd also reports every process (a ProcessMatch of every name). The
# start-up is data/bench_common.sh.
#
# For each total: start the sleepers, the agent and the collectds, let one
# collection pass (the first one discovers every process), then read each
# one's CPU time (user + system, all threads) at the start and the end of a
# window of WINDOW seconds (a multiple of 20) and print it per 20 s, with
# the ratios of the goal (the agent below collectd).
#
#   data/data_files_bench_cpu.sh [path/to/brivexd] [window seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
. data/bench_common.sh
agent=$(realpath "${1:-build/bin/brivexd}")
window=${2:-60}
period=20
warmup=30
ticks=$(getconf CLK_TCK)

bench_init cpu

# ms of CPU per 20 s of wall time, from two tick counts.
per20() { awk -v a="$1" -v b="$2" -v t="$ticks" -v w="$window" 'BEGIN { printf "%.0f", (b - a) * 1000 / t * 20 / w }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

level() {
  local total=$1 name
  bench_grow_to "$total"
  bench_start_agent "$agent" "$period"
  bench_start_collectd default 10
  if [ "$total" -ge 1000 ]; then bench_start_collectd all 10 all; fi
  sleep "$warmup"
  bench_check_alive
  local processes
  processes=$(bench_count_processes)
  declare -A before=() after=()
  before[agent]=$(bench_cpu_ticks "$agent_pid")
  for name in "${!collectd_pids[@]}"; do before[$name]=$(bench_cpu_ticks "${collectd_pids[$name]}"); done
  sleep "$window"
  bench_check_alive
  after[agent]=$(bench_cpu_ticks "$agent_pid")
  for name in "${!collectd_pids[@]}"; do after[$name]=$(bench_cpu_ticks "${collectd_pids[$name]}"); done
  local dirs
  dirs=$(find "$root/data" -maxdepth 1 -name 'brivex-*' -type d | wc -l)
  local a c
  a=$(per20 "${before[agent]}" "${after[agent]}")
  c=$(per20 "${before[default]}" "${after[default]}")
  echo "about $total processes ($processes during the window, ${#sleeper_pids[@]} sleepers started), CPU ms per 20 s over ${window} s:"
  echo "  brivexd (processes reported, $dirs data directories)  $a"
  echo "  collectd (default processes plugin)                  $c   agent / collectd: $(ratio "$a" "$c") (goal below 1)"
  if [ -n "${collectd_pids[all]:-}" ]; then
    local all
    all=$(per20 "${before[all]}" "${after[all]}")
    echo "  collectd (every process reported)                    $all   agent / collectd: $(ratio "$a" "$all") (goal below 1)"
  fi
  bench_stop
  rm -rf "$root/data" "$root/pid" "$root/layers" "$root"/collectd-*
}

level 200
level 2000
