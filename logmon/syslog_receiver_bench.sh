#!/usr/bin/env bash
# The syslog receiver under load, beside Debian's rsyslog, in one run.
#
# brivexd runs in the foreground in private mount and IPC namespaces (every
# fixed directory overlaid with a throwaway layer, as the daemon tests run
# it), registered with brivex-collector, whose log configuration names one
# SYSLOG source; StreamLogs is on, so a full upload file is published at
# once. rsyslogd runs beside it with its own configuration and pid file in a
# temporary folder: imudp on another loopback port, every datagram written
# as one line of a file (omfile, the raw message). Both get the same socket
# receive buffer and the same cores.
#
# For each rate, brivex-syslog-load sends numbered 200-byte datagrams for a
# few seconds to the agent, then to rsyslog. At the end both are stopped
# (the agent publishes its file in progress) and what each kept is counted:
# for the agent the events of every log upload file that reached the
# collector's store or waits in its data directory (strict JSON), for
# rsyslog the lines of its output file. Prints, per rate and receiver, the
# datagrams sent, received, lost and duplicated, the CPU time per datagram
# of the whole process and of its receiving thread (from /proc/PID/stat),
# then the highest rate each received with at most 0.1 % loss and the ratio.
#
#   logmon/syslog_receiver_bench.sh [--seconds 4] [--rates "25000 50000 100000 200000"]
#       [--receiver-cpus 0] [--load-cpus 1] [--max-upload-size 1048576]
#       [--bin build/bin] [--keep]
#
# The receivers share --receiver-cpus and the load generator runs on
# --load-cpus (cores 0 and 1 are kept for measurements); the collector runs
# on 2-14. --bin takes the programs from another build folder; --keep leaves
# the temporary folder (printed) for a look.
# Needs root, a build with build/bin/brivexd, brivex-collector and
# brivex-syslog-load, python3 and rsyslog (bash scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=4
rates="25000 50000 100000 200000"
receiver_cpus=0
load_cpus=1
max_upload=1048576
# rsyslog gets the receive buffer that the agent's receiver asks for
# (kZvSyslogReceiveBuffer of logmon/syslog_receiver.h).
rcvbuf=$((8 * 1024 * 1024))
keep=0
bin=build/bin
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --receiver-cpus) receiver_cpus=$2; shift 2 ;;
    --load-cpus) load_cpus=$2; shift 2 ;;
    --max-upload-size) max_upload=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
bin=$(realpath "$bin")
for p in brivexd brivex-collector brivex-syslog-load; do
  [ -x "$bin/$p" ] || { echo "$bin/$p is missing: build first"; exit 1; }
done
here=$(realpath logmon)
# shellcheck source=logmon/log_bench_common.sh
. "$here/log_bench_common.sh"
[ -n "$(bench_rsyslogd)" ] || { echo "rsyslogd not found (bash scripts/deps.sh installs rsyslog)"; exit 1; }

root=$(mktemp -d /var/tmp/brivex-syslog-bench-XXXXXX)
finish() {
  bench_stop
  if [ "$keep" = 1 ]; then echo "kept: $root"; else rm -rf "$root"; fi
}
trap finish EXIT
trap 'echo "syslog_receiver_bench.sh: a command failed at line $LINENO" >&2' ERR

agent_port=$(bench_free_udp_port)
rsyslog_port=$(bench_free_udp_port)
while [ "$rsyslog_port" = "$agent_port" ]; do rsyslog_port=$(bench_free_udp_port); done

echo "[{\"type\": \"SYSLOG\", \"id\": \"31\", \"limit\": \"0\", \"source\": \"$agent_port\"}]" \
  > "$root/log_config.json"
bench_start_collector "$root/log_config.json"
bench_start_agent "$receiver_cpus" "StreamLogs true
MaxUploadSize $max_upload
DiskSpace 65536"
if ! bench_agent_said "LogData : syslog monitor thread created" 60; then
  echo "the agent started no syslog receiver:"; tail -30 "$root/agent.out"; exit 1
fi
for _ in $(seq 100); do bench_udp_held "$agent_port" && break; sleep 0.1; done
bench_udp_held "$agent_port" || { echo "the agent does not hold UDP port $agent_port"; tail -30 "$root/agent.out"; exit 1; }

cat > "$root/rsyslog.conf" <<EOF
global(workDirectory="$root/rsyslog/work")
module(load="imudp")
template(name="bench_raw" type="string" string="%rawmsg%\n")
ruleset(name="bench") {
  action(type="omfile" file="$root/rsyslog/udp.log" template="bench_raw")
}
input(type="imudp" address="127.0.0.1" port="$rsyslog_port" ruleset="bench" rcvbufSize="$rcvbuf")
EOF
bench_start_rsyslog "$receiver_cpus" "$root/rsyslog.conf"
for _ in $(seq 100); do bench_udp_held "$rsyslog_port" && break; sleep 0.1; done
bench_udp_held "$rsyslog_port" || { echo "rsyslogd does not hold UDP port $rsyslog_port:"; cat "$root/rsyslog/out.txt"; exit 1; }

# The work a load leaves (the agent's uploads of the files it filled) is
# counted with that load: each is measured until the process is idle again.
settle() { bench_settle "$1" 30; }
busiest() { bench_busiest "$1" "$2"; }

settle "$agent_pid"
settle "$rsyslog_pid"
echo "syslog benchmark: ${seconds} s per rate, 200-byte datagrams; receivers on cores $receiver_cpus, load on $load_cpus;"
echo "  agent UDP $agent_port (StreamLogs, MaxUploadSize $max_upload), rsyslog imudp 127.0.0.1:$rsyslog_port; receive buffers $rcvbuf bytes"
declare -A sent pace cpu thread
agent_all0=$(bench_cpu_ticks "$agent_pid")
rsyslog_all0=$(bench_cpu_ticks "$rsyslog_pid")
for rate in $rates; do
  for who in agent rsyslog; do
    if [ "$who" = agent ]; then pid=$agent_pid port=$agent_port; else pid=$rsyslog_pid port=$rsyslog_port; fi
    tag="$who-$rate"
    c0=$(bench_cpu_ticks "$pid")
    bench_thread_ticks "$pid" > "$root/threads.0"
    line=$(taskset -c "$load_cpus" "$bin/brivex-syslog-load" --port "$port" --rate "$rate" \
      --seconds "$seconds" --size 200 --tag "$tag")
    settle "$pid"
    c1=$(bench_cpu_ticks "$pid")
    bench_thread_ticks "$pid" > "$root/threads.1"
    sent[$tag]=$(echo "$line" | awk '{ print $2 }')
    pace[$tag]=$(echo "$line" | awk '{ print $10 }')
    cpu[$tag]=$((c1 - c0))
    thread[$tag]=$(busiest "$root/threads.0" "$root/threads.1")
    echo "  $tag: $line"
  done
done

# Over the whole run, uploads that went on past their own rate included.
settle "$agent_pid"
agent_all=$(( $(bench_cpu_ticks "$agent_pid") - agent_all0 ))
rsyslog_all=$(( $(bench_cpu_ticks "$rsyslog_pid") - rsyslog_all0 ))

# The agent publishes its file in progress at stop; rsyslog flushes its file.
bench_stop_one "$agent_pid"; agent_pid=
bench_stop_one "$rsyslog_pid"; rsyslog_pid=
bench_logdata_files | python3 "$here/log_bench_count.py" json - > "$root/agent.count"
python3 "$here/log_bench_count.py" lines "$root/rsyslog/udp.log" > "$root/rsyslog.count"
files=$(bench_logdata_files | wc -l)

declare -A got dup
while read -r tag n d _; do got[$tag]=$n; dup[$tag]=$d; done < <(cat "$root/agent.count" "$root/rsyslog.count")

echo
printf '%-8s %8s %8s %10s %10s %8s %6s %10s %16s\n' receiver rate/s "sent/s" sent received "loss %" dups "us/dgram" "thread us/dgram"
declare -A best
for who in agent rsyslog; do
  best[$who]=0
  for rate in $rates; do
    tag="$who-$rate"
    s=${sent[$tag]:-0}
    r=${got[$tag]:-0}
    loss=$(awk -v s="$s" -v r="$r" 'BEGIN { if (s > 0) printf "%.3f", (s - r) * 100 / s; else print "-" }')
    printf '%-8s %8d %8d %10d %10d %8s %6d %10s %16s\n' "$who" "$rate" "${pace[$tag]:-0}" "$s" "$r" "$loss" \
      "${dup[$tag]:-0}" "$(bench_us_per "${cpu[$tag]}" "$r")" "$(bench_us_per "${thread[$tag]}" "$r")"
    # A rate counts when the load generator kept it (within 2 %) and at
    # most 0.1 % was lost.
    if awk -v s="$s" -v r="$r" -v p="${pace[$tag]:-0}" -v want="$rate" \
        'BEGIN { exit !(s > 0 && (s - r) * 1000 <= s && p >= want * 0.98) }'; then
      [ "$rate" -gt "${best[$who]}" ] && best[$who]=$rate
    fi
  done
done
echo "(us/dgram: CPU time, user + system, of the whole process per datagram received, the agent's"
echo " uploads of the files it filled included; thread: of its busiest thread, the receiving one;"
echo " sent/s: the rate the load generator kept, one core sending)"
echo "agent: $files log upload files"
echo
ratio=$(awk -v a="${best[agent]}" -v b="${best[rsyslog]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
echo "highest rate kept by the load generator with at most 0.1 % loss: agent ${best[agent]}/s, rsyslog ${best[rsyslog]}/s (agent / rsyslog: $ratio)"
for rate in $rates; do
  a=$(bench_us_per "${cpu[agent-$rate]}" "${got[agent-$rate]:-0}")
  b=$(bench_us_per "${cpu[rsyslog-$rate]}" "${got[rsyslog-$rate]:-0}")
  echo "CPU per datagram at $rate/s: agent $a us, rsyslog $b us (agent / rsyslog: $(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0 && a != "-") printf "%.2f", a / b; else print "-" }'))"
done
total_a=0; total_r=0
for rate in $rates; do
  total_a=$((total_a + ${got[agent-$rate]:-0})); total_r=$((total_r + ${got[rsyslog-$rate]:-0}))
done
a=$(bench_us_per "$agent_all" "$total_a"); b=$(bench_us_per "$rsyslog_all" "$total_r")
echo "CPU per datagram over the whole run: agent $a us, rsyslog $b us (agent / rsyslog: $(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0 && a != "-") printf "%.2f", a / b; else print "-" }'))"
echo "goal: at least 200000/s, no loss at 50000/s; agent at 50000/s lost $(( ${sent[agent-50000]:-0} - ${got[agent-50000]:-0} ))"
