# Shared by the log benchmarks (syslog_receiver_bench.sh, log_tail_bench.sh);
# sourced, not run. The caller sets `root` (a fresh folder under /var/tmp),
# `bin` (the build's bin folder) and installs `bench_stop` in its EXIT trap.
#
# What it starts, each stopped by its pid in bench_stop:
#   bench_start_collector LOG_CONFIG   brivex-collector on a free loopback
#       port (cores 2-14: it is not measured), serving LOG_CONFIG as the log
#       configuration; its store is $root/collector/store
#   bench_start_agent CPUS CONF_EXTRA  build/bin/brivexd in the foreground in
#       private mount and IPC namespaces, every fixed directory (/etc, /opt,
#       /run, /tmp) overlaid with a throwaway layer under $root, registered
#       with that collector; the lines of CONF_EXTRA are added to its
#       brivex.conf; sets agent_pid
#   bench_start_rsyslog CPUS CONF      Debian's rsyslogd in the foreground
#       with its own configuration CONF and pid file in $root/rsyslog (never
#       the system's service or files); sets rsyslog_pid
#
# And what they measure:
#   bench_cpu_ticks PID                user + system clock ticks of the process
#   bench_thread_ticks PID             the ticks of each of its threads, and
#   bench_busiest BEFORE AFTER         of two such snapshots, the ticks of the
#       thread that worked most between them
#   bench_settle PID [SECONDS]         waits until the process is idle (at most
#       SECONDS, 30 by default)
#   bench_logdata_files                every log upload file the agent
#       published: those that reached the collector's store and those still
#       waiting in its data directory

collector_pid=
agent_pid=
rsyslog_pid=
bench_ticks=$(getconf CLK_TCK)

bench_stop() {
  local p
  for p in $agent_pid $rsyslog_pid $collector_pid; do
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  agent_pid=
  rsyslog_pid=
  collector_pid=
}

# Stops one of the started processes by its pid and waits for its end.
bench_stop_one() {
  local p=$1
  [ -n "$p" ] || return 0
  kill -TERM "$p" 2>/dev/null || true
  local i
  for i in $(seq 300); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  wait "$p" 2>/dev/null || true
}

bench_cpu_ticks() {
  awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# The ticks of every thread, one "TID TICKS" line each.
bench_thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '{ sub(/.*\) /, ""); print tid, $12 + $13 }' "$t/stat" 2>/dev/null || true
  done
}

# Ticks of the thread that worked most between two snapshots of
# bench_thread_ticks.
bench_busiest() {
  awk 'NR == FNR { before[$1] = $2; next } { d = $2 - before[$1]; if (d > most) most = d } END { print most + 0 }' "$1" "$2"
}

# Waits until the process has been idle (at most 1 tick in 0.5 s) twice in
# a row, at most SECONDS (30).
bench_settle() {
  local before now quiet=0 i
  before=$(bench_cpu_ticks "$1")
  for i in $(seq $(( ${2:-30} * 2 ))); do
    sleep 0.5
    now=$(bench_cpu_ticks "$1")
    if [ $((now - before)) -le 1 ]; then quiet=$((quiet + 1)); else quiet=0; fi
    before=$now
    [ "$quiet" -ge 2 ] && return 0
  done
}

# Microseconds per item from a tick delta and a count ("-" for no items).
bench_us_per() {
  awk -v t="$1" -v n="$2" -v hz="$bench_ticks" 'BEGIN { if (n > 0) printf "%.2f", t * 1e6 / hz / n; else print "-" }'
}

bench_start_collector() {
  local log_config=$1
  mkdir -p "$root/collector"
  "$bin/brivex-collector" --make-cert "$root/collector/certs" >/dev/null
  taskset -c 2-14 "$bin/brivex-collector" --listen 127.0.0.1:0 \
    --cert "$root/collector/certs/server.pem" --key "$root/collector/certs/server.key" \
    --store "$root/collector/store" --log-config "$log_config" \
    >"$root/collector/out.txt" 2>&1 &
  collector_pid=$!
  local i
  for i in $(seq 100); do
    [ -s "$root/collector/store/address" ] && break
    sleep 0.1
  done
  [ -s "$root/collector/store/address" ] || { echo "brivex-collector did not come up:"; cat "$root/collector/out.txt"; exit 1; }
  collector_address=$(cat "$root/collector/store/address")
}

bench_start_agent() {
  local cpus=$1 extra=$2
  mkdir -p "$root/data" "$root/pid"
  local d
  for d in etc opt run tmp; do mkdir -p "$root/layers/$d/up" "$root/layers/$d/work"; done
  mkdir -p "$root/layers/etc/up/brivex"
  {
    echo "Tenant 1"
    echo "CollectorID 4242"
    echo "URL https://$collector_address/SaveData.py/save_data"
    echo "URLfront $collector_address"
    echo "CABundle $root/collector/certs/ca.pem"
    echo "NetworkTimeout 5"
    echo "CollectPeriod 20"
    printf '%s\n' "$extra"
  } > "$root/layers/etc/up/brivex/brivex.conf"
  echo "K3y-0f-b3nch-01" > "$root/layers/etc/up/brivex/collector.key"
  touch "$root/devlog"
  # Info lines on the console, where the benchmark waits for them.
  ZV_AGENT_LOG_LEVEL=3 taskset -c "$cpus" unshare --mount --ipc --propagation private sh -c '
    for d in etc opt run tmp; do
      mount -t overlay overlay -o lowerdir=/$d,upperdir='"$root"'/layers/$d/up,workdir='"$root"'/layers/$d/work /$d
    done
    mount --bind '"$root"'/devlog /dev/log
    exec "$@"' sh "$bin/brivexd" -D --datadir="$root/data" --piddir="$root/pid" \
    >"$root/agent.out" 2>&1 &
  agent_pid=$!
}

# Waits up to SECONDS for TEXT in the agent's output.
bench_agent_said() {
  local text=$1 seconds=$2 i
  for i in $(seq $((seconds * 10))); do
    grep -qF "$text" "$root/agent.out" 2>/dev/null && return 0
    kill -0 "$agent_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# True while something holds the UDP port on every address or on 127.0.0.1.
bench_udp_held() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -qE "^ *[0-9]+: (00000000|0100007F):$hex " /proc/net/udp
}

# A UDP port that nothing holds.
bench_free_udp_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])'
}

bench_rsyslogd() {
  command -v rsyslogd 2>/dev/null || { [ -x /usr/sbin/rsyslogd ] && echo /usr/sbin/rsyslogd; } || true
}

bench_start_rsyslog() {
  local cpus=$1 conf=$2 rsyslogd
  rsyslogd=$(bench_rsyslogd)
  [ -n "$rsyslogd" ] || { echo "rsyslogd not found (bash scripts/deps.sh installs rsyslog)"; exit 1; }
  mkdir -p "$root/rsyslog/work"
  taskset -c "$cpus" "$rsyslogd" -n -f "$conf" -i "$root/rsyslog/rsyslogd.pid" \
    >"$root/rsyslog/out.txt" 2>&1 &
  rsyslog_pid=$!
}

bench_logdata_files() {
  find "$root/collector/store/uploads" -mindepth 2 -maxdepth 2 -name logdata -type f 2>/dev/null || true
  find "$root/data" -maxdepth 1 -name 'brivex-*.bin' -type f 2>/dev/null || true
}
