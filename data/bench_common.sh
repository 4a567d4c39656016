# Start-up shared by the benchmark scripts of data/ (sourced, not run):
# brivexd in the foreground against an unreachable collector, in private
# mount and IPC namespaces with throwaway layers over its fixed directories
# (as the daemon tests run it), and collectd with its own configuration, pid
# file and csv folder in a temporary directory (never the system service).
# Everything started here is stopped by its pid.
#
#   . data/bench_common.sh
#   bench_init memory            # $root: a fresh folder under /var/tmp
#   bench_start_agent build/bin/brivexd 20
#   bench_start_collectd main 20 # collectd_pids[main]
#   ...
#   bench_stop                   # also at exit

root=
agent_pid=
declare -A collectd_pids=()
sleeper_pids=()

# Stops the agent and every collectd and sleeper started here, by pid.
bench_stop() {
  local p
  for p in $agent_pid "${collectd_pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  agent_pid=
  collectd_pids=()
  bench_stop_sleepers
}

bench_stop_sleepers() {
  local p
  for p in "${sleeper_pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${sleeper_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  sleeper_pids=()
}

# Makes $root (/var/tmp/brivex-NAME-bench-XXXXXX), removed at exit.
bench_init() {
  root=$(mktemp -d "/var/tmp/brivex-$1-bench-XXXXXX")
  trap 'bench_stop; rm -rf "$root"' EXIT
}

# Starts AGENT with collection period PERIOD (seconds) in its sandbox;
# its output goes to $root/out.txt.
bench_start_agent() {
  local agent=$1 period=$2 d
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
  agent_pid=$!
}

# Starts a collectd named NAME (cpu, memory, swap, load, df, disk,
# interface, processes, csv into $root/collectd-NAME) at INTERVAL seconds;
# with a third argument "all" the processes plugin also reports every
# process (a ProcessMatch of every name).
bench_start_collectd() {
  local name=$1 interval=$2 match=${3:-} dir="$root/collectd-$1" bin
  bin=$(command -v collectd || echo /usr/sbin/collectd)
  [ -x "$bin" ] || { echo "collectd not found (bash scripts/deps.sh installs collectd-core)"; exit 1; }
  mkdir -p "$dir/csv"
  cat > "$dir/collectd.conf" <<EOF
Hostname "bench-$name"
FQDNLookup false
BaseDir "$dir"
PIDFile "$dir/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
Interval $interval
LoadPlugin cpu
LoadPlugin memory
LoadPlugin swap
LoadPlugin load
LoadPlugin df
LoadPlugin disk
LoadPlugin interface
LoadPlugin processes
LoadPlugin csv
<Plugin csv>
  DataDir "$dir/csv"
  StoreRates false
</Plugin>
EOF
  if [ "$match" = all ]; then
    printf '<Plugin processes>\n  ProcessMatch "all" ".*"\n</Plugin>\n' >> "$dir/collectd.conf"
  fi
  "$bin" -C "$dir/collectd.conf" -P "$dir/collectd.pid" -f >"$dir/out.txt" 2>&1 &
  collectd_pids[$name]=$!
}

# Fails (with the last output) when the agent or a collectd has ended.
bench_check_alive() {
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "brivexd ended early:"; tail -20 "$root/out.txt"; exit 1
  fi
  local name
  for name in "${!collectd_pids[@]}"; do
    if ! kill -0 "${collectd_pids[$name]}" 2>/dev/null; then
      echo "collectd $name ended early:"; tail -20 "$root/collectd-$name/out.txt"; exit 1
    fi
  done
}

# Starts sleepers (sleep 3600) until the host has about TOTAL processes.
bench_grow_to() {
  local total=$1 now
  now=$(bench_count_processes)
  while [ "$now" -lt "$total" ]; do
    sleep 3600 &
    sleeper_pids+=($!)
    now=$((now + 1))
  done
}

# The number of processes of the host (entries of /proc that are numbers).
bench_count_processes() {
  local entries=(/proc/[0-9]*)
  echo "${#entries[@]}"
}

# CPU time of a process (all its threads, user + system), in clock ticks.
bench_cpu_ticks() {
  awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
