#!/usr/bin/env bash
# Idle memory of the agent beside collectd, in one run: brivexd in the
# foreground against an unreachable collector, in private mount and IPC
# namespaces with throwaway layers over its fixed directories (as
# data_files_bench_idle.sh and the daemon tests run it), and collectd (cpu,
# memory, swap, load, df, disk, interface, processes, csv into a temporary
# folder) with its own configuration and pid file, both at the same period
# (the start-up is data/bench_common.sh).
# After the given number of periods it reads /proc/PID/smaps_rollup of both
# and prints resident, proportional, private and anonymous memory and the
# ratios of the goals (agent resident at most twice collectd's, agent
# anonymous memory at most collectd's private memory); with --maps it also
# lists, per mapped file, what each process holds (from /proc/PID/smaps).
# Both are stopped by their pids.
#
#   data/data_files_bench_memory.sh [--maps] [path/to/brivexd] [periods]
set -euo pipefail
cd "$(dirname "$0")/.."
. data/bench_common.sh
maps=0
if [ "${1:-}" = "--maps" ]; then maps=1; shift; fi
agent=$(realpath "${1:-build/bin/brivexd}")
periods=${2:-3}
period=20

bench_init memory
bench_start_agent "$agent" "$period"
bench_start_collectd main "$period"
collectd_pid=${collectd_pids[main]}
sleep $((periods * period))
bench_check_alive

# KiB: resident, proportional, private (clean + dirty), anonymous.
figures() {
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { v += $2 }
       /^Anonymous:/ { a = $2 } END { print r, p, v, a }' "/proc/$1/smaps_rollup"
}
read -r a_rss a_pss a_priv a_anon < <(figures "$agent_pid")
read -r c_rss c_pss c_priv c_anon < <(figures "$collectd_pid")
a_files=$(awk '/^[0-9a-f]+-[0-9a-f]+ / && $6 ~ /^\// { f[$6] } END { print length(f) }' "/proc/$agent_pid/maps")
c_files=$(awk '/^[0-9a-f]+-[0-9a-f]+ / && $6 ~ /^\// { f[$6] } END { print length(f) }' "/proc/$collectd_pid/maps")

# Per mapped file (or kind of anonymous mapping), KiB: resident,
# proportional, private, anonymous, private dirty (relocations and data).
by_mapping() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "") ? "[anon]" : $6; sub(/.*\//, "", name); next }
    /^Rss:/ { r[name] += $2 } /^Pss:/ { p[name] += $2 }
    /^Private_(Clean|Dirty):/ { v[name] += $2 } /^Private_Dirty:/ { d[name] += $2 }
    /^Anonymous:/ { a[name] += $2 }
    END { for (n in r) if (r[n] > 0) printf "  %-36s %6d %6d %6d %6d %6d\n", n, r[n], p[n], v[n], a[n], d[n] }
  ' "/proc/$1/smaps" | sort -k2 -n -r
}
if [ "$maps" = 1 ]; then
  for p in "$agent_pid:brivexd" "$collectd_pid:collectd"; do
    echo "${p#*:} by mapping (KiB):   resident proportional private anonymous private-dirty"
    by_mapping "${p%%:*}"
  done
fi
bench_stop

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "idle memory after $periods periods of ${period} s (MiB): resident / proportional / private / anonymous, mapped files"
echo "  brivexd   $(mib "$a_rss") / $(mib "$a_pss") / $(mib "$a_priv") / $(mib "$a_anon"), $a_files files"
echo "  collectd  $(mib "$c_rss") / $(mib "$c_pss") / $(mib "$c_priv") / $(mib "$c_anon"), $c_files files"
echo "  agent resident / collectd resident: $(ratio "$a_rss" "$c_rss") (goal at most 2)"
echo "  agent anonymous / collectd private: $(ratio "$a_anon" "$c_priv") (goal at most 1)"
