#!/usr/bin/env bash
# Tailing one file, the agent beside Debian's rsyslog, in one run.
#
# brivexd runs in the foreground in private mount and IPC namespaces (every
# fixed directory overlaid with a throwaway layer, as the daemon tests run
# it), registered with brivex-collector, whose log configuration names one
# FILE source without a filter; StreamLogs is on and MaxUploadSize is the
# largest allowed, so each pass publishes full files and goes on at once.
# rsyslogd runs beside it with its own configuration and pid file in a
# temporary folder: imfile on the same file, every line written to a file
# (omfile). The file is created empty before either starts.
#
# Then LINES numbered lines of 200 bytes (201 with the newline) are appended
# to it as fast as possible. A poller notes when each shipper stored its
# first and its last line (the agent: log upload files published in its
# data directory or already in the collector's store; rsyslog: its output
# file), until both have everything or have stored nothing new for a while.
# At the end both are stopped and every stored line is counted (the agent's
# files through the strict JSON parser). Prints, for each, the lines stored,
# lost and duplicated, lines per second and MiB/s of log text from the first
# to the last line stored, and CPU seconds per million lines (user + system
# of the whole process, from /proc/PID/stat), then the ratios.
#
# The agent publishes a pass's file once it is full: its first-line time is
# that of its first file, so its rate counts the lines after that file.
#
#   logmon/log_tail_bench.sh [--lines 2000000] [--agent-cpus 0] [--rsyslog-cpus 1]
#       [--writer-cpus 2-14] [--bin build/bin] [--keep]
#
# --bin takes brivexd and brivex-collector from another build folder; --keep
# leaves the temporary folder (printed) for a look.
#
# Needs root, a build with build/bin/brivexd and brivex-collector, python3
# and rsyslog (bash scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
lines=2000000
agent_cpus=0
rsyslog_cpus=1
writer_cpus=2-14
keep=0
bin=build/bin
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --agent-cpus) agent_cpus=$2; shift 2 ;;
    --rsyslog-cpus) rsyslog_cpus=$2; shift 2 ;;
    --writer-cpus) writer_cpus=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
bin=$(realpath "$bin")
for p in brivexd brivex-collector; do
  [ -x "$bin/$p" ] || { echo "$bin/$p is missing: build first"; exit 1; }
done
here=$(realpath logmon)
# shellcheck source=logmon/log_bench_common.sh
. "$here/log_bench_common.sh"
[ -n "$(bench_rsyslogd)" ] || { echo "rsyslogd not found (bash scripts/deps.sh installs rsyslog)"; exit 1; }

root=$(mktemp -d /var/tmp/brivex-tail-bench-XXXXXX)
finish() {
  bench_stop
  if [ "$keep" = 1 ]; then echo "kept: $root"; else rm -rf "$root"; fi
}
trap finish EXIT
mkdir -p "$root/tail"
log="$root/tail/app.log"
: > "$log"

echo "[{\"type\": \"FILE\", \"id\": \"41\", \"limit\": \"0\", \"source\": \"$log\"}]" > "$root/log_config.json"
bench_start_collector "$root/log_config.json"
bench_start_agent "$agent_cpus" "StreamLogs true
MaxUploadSize 20971520
DiskSpace 65536"
agent_tails=1
if ! bench_agent_said "LogData : file monitor thread created" 60; then
  agent_tails=0
  echo "NOTE: the agent started no file monitor thread within 60 s (this build does not serve FILE"
  echo "      sources yet, or the log configuration did not arrive); its side is measured anyway"
fi

cat > "$root/rsyslog.conf" <<EOF
global(workDirectory="$root/rsyslog/work")
module(load="imfile")
template(name="bench_line" type="string" string="%msg%\n")
ruleset(name="bench") {
  action(type="omfile" file="$root/rsyslog/tail.log" template="bench_line")
}
input(type="imfile" file="$log" tag="tail" ruleset="bench")
EOF
bench_start_rsyslog "$rsyslog_cpus" "$root/rsyslog.conf"
# rsyslog is ready once a probe line reached its output.
echo "probe line for rsyslog" >> "$log"
for _ in $(seq 100); do grep -q "probe line" "$root/rsyslog/tail.log" 2>/dev/null && break; sleep 0.1; done
grep -q "probe line" "$root/rsyslog/tail.log" 2>/dev/null || { echo "rsyslog does not read $log:"; cat "$root/rsyslog/out.txt"; exit 1; }

echo "tailing benchmark: $lines lines of 200 bytes appended to one file; agent on cores $agent_cpus"
echo "  (StreamLogs, MaxUploadSize 20971520), rsyslog imfile on $rsyslog_cpus, writer on $writer_cpus"
a0=$(bench_cpu_ticks "$agent_pid")
r0=$(bench_cpu_ticks "$rsyslog_pid")

# The poller starts the writer and watches both shippers while it writes; it
# prints "who first last bytes" per shipper (seconds since the writer
# started) and the writer's time.
taskset -c "$writer_cpus" python3 - "$log" "$lines" "$root" > "$root/times.txt" <<'PY'
import os, subprocess, sys, time
path, total, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
WRITER = """
import sys
path, total = sys.argv[1], int(sys.argv[2])
head = "Dec 21 05:00:00 bench-host app tail: bench "
with open(path, "ab", buffering=0) as f:
    chunk = []
    for n in range(1, total + 1):
        line = f"{head}{n} "
        chunk.append(line + "." * (200 - len(line)) + "\\n")
        if len(chunk) == 10000 or n == total:
            f.write("".join(chunk).encode())
            chunk = []
"""
target = total * 201
store = os.path.join(root, "collector", "store", "uploads")
data = os.path.join(root, "data")
rs_out = os.path.join(root, "rsyslog", "tail.log")
agent_files = {}  # upload file name -> bytes, once published
seen = {"agent": [None, None, 0], "rsyslog": [None, None, 0]}

def agent_bytes():
    for d, names in ((data, None), (store, None)):
        try:
            entries = os.listdir(d)
        except OSError:
            continue
        for e in entries:
            if d == data:
                if not (e.startswith("brivex-") and e.endswith(".bin")):
                    continue
                name, p = e, os.path.join(d, e)
            else:
                if e.startswith("."):
                    continue
                name, p = e.split("-", 1)[-1], os.path.join(d, e, "logdata")
            if name in agent_files:
                continue
            try:
                size = os.stat(p).st_size
            except OSError:
                continue
            # The file of a pass that found nothing new is left out.
            agent_files[name] = size if size > 4096 else 0
    return sum(agent_files.values())

# What each held before the writer (rsyslog: the probe line) is not counted.
seen["agent"][2] = agent_bytes()
seen["rsyslog"][2] = os.stat(rs_out).st_size if os.path.exists(rs_out) else 0
base = {who: seen[who][2] for who in seen}
before = set(agent_files)
t0 = time.monotonic()
writer = subprocess.Popen([sys.executable, "-c", WRITER, path, str(total)])
written = None
last_change = time.monotonic()
while True:
    now = time.monotonic() - t0
    if written is None and writer.poll() is not None:
        written = now
        last_change = time.monotonic()
    for who, size in (("agent", agent_bytes()),
                      ("rsyslog", os.stat(rs_out).st_size if os.path.exists(rs_out) else 0)):
        s = seen[who]
        if size > s[2]:
            if s[0] is None:
                s[0] = now
            s[1] = now
            s[2] = size
            last_change = time.monotonic()
    rs_done = seen["rsyslog"][2] - base["rsyslog"] >= target
    # The JSON frame makes the agent's files larger than the text.
    ag_done = seen["agent"][2] - base["agent"] >= target
    quiet = time.monotonic() - last_change if written is not None else 0
    if rs_done and ag_done and quiet > 3:
        break
    # Nothing new for a while: the agent reads once a minute, so wait for
    # more than a minute while it has stored nothing.
    if quiet > (20 if seen["agent"][0] is not None else 75):
        break
    time.sleep(0.05)
writer.wait()
print("written", f"{written:.3f}")
for who in ("agent", "rsyslog"):
    s = seen[who]
    print(who, "-" if s[0] is None else f"{s[0]:.3f}", "-" if s[1] is None else f"{s[1]:.3f}", s[2])
# The lines of the agent's first file (to leave out of its rate).
first = min((n for n, size in agent_files.items() if size > 0 and n not in before), default=None)
print("agent_first_file", first or "-")
PY
a1=$(bench_cpu_ticks "$agent_pid")
r1=$(bench_cpu_ticks "$rsyslog_pid")
bench_stop_one "$agent_pid"; agent_pid=
bench_stop_one "$rsyslog_pid"; rsyslog_pid=

bench_logdata_files | python3 "$here/log_bench_count.py" json - > "$root/agent.count"
python3 "$here/log_bench_count.py" lines "$root/rsyslog/tail.log" > "$root/rsyslog.count"
first_file=$(awk '$1 == "agent_first_file" { print $2 }' "$root/times.txt")
first_lines=0
if [ "$first_file" != "-" ]; then
  f=$( (bench_logdata_files | grep -F -- "$first_file" || true) | head -1)
  [ -n "$f" ] && first_lines=$(python3 "$here/log_bench_count.py" json "$f" | awk '{ s += $2 } END { print s + 0 }')
fi

count_of() { awk -v w="$2" '$1 == w { print $'"$3"' }' "$1"; }
written=$(awk '$1 == "written" { print $2 }' "$root/times.txt")
echo "  writer: $lines lines in $written s"
echo
printf '%-8s %10s %8s %6s %12s %9s %14s %14s\n' shipper stored lost dups "lines/s" "MiB/s" "CPU s/M lines" "first..last s"
declare -A rate cpu_m
for who in agent rsyslog; do
  got=$(awk '$1 == "bench" { print $2 }' "$root/$who.count"); got=${got:-0}
  dups=$(awk '$1 == "bench" { print $3 }' "$root/$who.count"); dups=${dups:-0}
  first=$(count_of "$root/times.txt" "$who" 2)
  last=$(count_of "$root/times.txt" "$who" 3)
  if [ "$who" = agent ]; then ticks=$((a1 - a0)); skip=$first_lines; else ticks=$((r1 - r0)); skip=0; fi
  rate[$who]=$(awk -v n="$got" -v s="$skip" -v a="$first" -v b="$last" \
    'BEGIN { if (a != "-" && b - a > 0 && n - s > 0) printf "%.0f", (n - s) / (b - a); else print "-" }')
  mib=$(awk -v r="${rate[$who]}" 'BEGIN { if (r != "-") printf "%.1f", r * 201 / 1048576; else print "-" }')
  cpu_m[$who]=$(awk -v t="$ticks" -v n="$got" -v hz="$bench_ticks" 'BEGIN { if (n > 0) printf "%.3f", t / hz / n * 1e6; else print "-" }')
  printf '%-8s %10d %8d %6d %12s %9s %14s %14s\n' "$who" "$got" $((lines - got)) "$dups" "${rate[$who]}" "$mib" \
    "${cpu_m[$who]}" "$first..$last"
done
echo
if [ "$(awk '$1 == "bench" { print $2 }' "$root/agent.count")" = "" ]; then
  echo "THE AGENT STORED NOTHING: no line of the file reached a log upload file$([ "$agent_tails" = 0 ] && echo " (no file monitor thread ran)")."
  echo "rsyslog: ${rate[rsyslog]} lines/s, ${cpu_m[rsyslog]} CPU s per million lines."
  exit 0
fi
echo "agent / rsyslog: lines per second $(awk -v a="${rate[agent]}" -v b="${rate[rsyslog]}" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else print "-" }'),"\
     "CPU per line $(awk -v a="${cpu_m[agent]}" -v b="${cpu_m[rsyslog]}" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else print "-" }')"
echo "goal: at least 100 MiB/s of log text, CPU per line below rsyslog's"
