#!/usr/bin/env bash
# Reading the systemd journal: the agent's JOURNAL source beside Debian's
# rsyslog (imjournal), over the same journal, in one run.
#
# The journal is the benchmark's own: journal files that
# systemd-journal-remote writes from the export format into a folder of a
# temporary directory under /var/tmp (never the host's journal). brivexd runs
# in the foreground in private mount and IPC namespaces (every fixed
# directory overlaid with a throwaway layer, as the daemon tests run it),
# registered with brivex-collector, whose log configuration names one
# JOURNAL source that reads that folder (-D) with a limit of 10,000 events a
# file; StreamLogs is on, so a full file is published at once. rsyslogd runs
# in a private mount namespace of its own in which /var/log/journal is that
# folder (and /run/log is empty), so that imjournal, which reads only the
# system journal, reads the same files; its configuration, state file and
# pid file are in the temporary directory, rate limiting off, every message
# written as one line of a file (omfile).
#
# Both start at the end of the journal (one entry in it), are stopped
# (SIGSTOP) when idle, and ENTRIES numbered entries of about 20 fields and a
# 200-byte message, as journald writes them, and one more after them, are
# appended to the journal. Then each in turn is let go on (SIGCONT) on the
# same core and timed until it has everything: the agent until its kept
# place is the cursor of the last numbered entry (the file that holds it is
# published when the entry after it does not fit) or of the one after it,
# rsyslog until the last
# entry is in its output file. Prints, for each, the entries stored, lost and
# duplicated, entries per second, and CPU time per entry (user + system of
# the whole process from /proc/PID/stat, until it had everything and, with
# the work that follows such as the agent's uploads of the files it filled,
# until it is idle again; and of its busiest thread), then the ratios.
#
#   logmon/journal_reader_bench.sh [--entries 200000] [--cpus 0] [--bin build/bin] [--keep]
#
# --bin takes brivexd and brivex-collector from another build folder; --keep
# leaves the temporary folder (printed) for a look.
#
# Needs root, a build with build/bin/brivexd and brivex-collector, python3,
# rsyslog, systemd (journalctl) and systemd-journal-remote (bash scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
entries=200000
cpus=0
keep=0
bin=build/bin
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --entries) entries=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
bin=$(realpath "$bin")
for p in brivexd brivex-collector; do
  [ -x "$bin/$p" ] || { echo "$bin/$p is missing: build first"; exit 1; }
done
remote=
for p in /lib/systemd/systemd-journal-remote /usr/lib/systemd/systemd-journal-remote; do
  [ -x "$p" ] && remote=$p && break
done
[ -n "$remote" ] || { echo "systemd-journal-remote not found (bash scripts/deps.sh installs it)"; exit 1; }
command -v journalctl >/dev/null || { echo "journalctl not found"; exit 1; }
machine_id=$(cat /etc/machine-id 2>/dev/null || true)
[ -n "$machine_id" ] || { echo "no /etc/machine-id: imjournal reads only the local machine's journal"; exit 1; }
here=$(realpath logmon)
# shellcheck source=logmon/log_bench_common.sh
. "$here/log_bench_common.sh"
rsyslogd=$(bench_rsyslogd)
[ -n "$rsyslogd" ] || { echo "rsyslogd not found (bash scripts/deps.sh installs rsyslog)"; exit 1; }

root=$(mktemp -d /var/tmp/brivex-journal-bench-XXXXXX)
chmod 0755 "$root"
finish() {
  local p
  for p in $agent_pid $rsyslog_pid; do kill -CONT "$p" 2>/dev/null || true; done
  bench_stop
  if [ "$keep" = 1 ]; then echo "kept: $root"; else rm -rf "$root"; fi
}
trap finish EXIT
trap 'echo "journal_reader_bench.sh: a command failed at line $LINENO" >&2' ERR

# The journal, laid out as /var/log/journal is: one folder per machine id.
journal=$root/jfiles
mkdir -p "$journal/$machine_id"
chmod 0755 "$journal" "$journal/$machine_id"
boot_id=$(python3 -c 'import uuid; print(uuid.uuid4().hex)')

# Export-format entries FIRST..LAST into FILE, with the tag TAG (the last
# one with LAST_TAG), fields as journald writes for a service's message.
export_entries() {
  python3 - "$@" "$boot_id" "$machine_id" <<'EOF'
import sys, time
first, last, path, tag_all, last_tag, boot, machine = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7]
now = int(time.time() * 1e6)
with open(path, "w") as out:
    for n in range(first, last + 1):
        tag = last_tag if n == last else tag_all
        head = f"bench load: {tag} {n} "
        message = head + "." * (200 - len(head))
        unit = "bench%d.service" % (n % 4)
        out.write(
            f"__REALTIME_TIMESTAMP={now + n}\n__MONOTONIC_TIMESTAMP={now + n}\n_BOOT_ID={boot}\n"
            f"_MACHINE_ID={machine}\n_HOSTNAME=benchhost\n_TRANSPORT=stdout\nPRIORITY=6\n"
            f"SYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=benchd\n_PID={1000 + n % 4}\n_UID=0\n_GID=0\n"
            f"_COMM=benchd\n_EXE=/usr/sbin/benchd\n_CMDLINE=/usr/sbin/benchd --foreground\n"
            f"_CAP_EFFECTIVE=1ffffffffff\n_SELINUX_CONTEXT=unconfined\n_STREAM_ID=8f4c0b2a{n % 4:024x}\n"
            f"_SYSTEMD_CGROUP=/system.slice/{unit}\n_SYSTEMD_UNIT={unit}\n"
            f"_SYSTEMD_SLICE=system.slice\n_SYSTEMD_INVOCATION_ID=5b1e0c7d{n % 4:024x}\n"
            f"MESSAGE={message}\n\n")
EOF
}
write_journal() {
  "$remote" --output="$journal/$machine_id/system.journal" "$1" >"$root/remote.out" 2>&1 ||
    { cat "$root/remote.out"; exit 1; }
}
export_entries 0 0 "$root/seed.export" seed seed
write_journal "$root/seed.export"

echo "[{\"type\": \"JOURNAL\", \"id\": \"31\", \"limit\": \"10000\", \"source\": \"-D $journal\"}]" \
  > "$root/log_config.json"
bench_start_collector "$root/log_config.json"
bench_start_agent "$cpus" "StreamLogs true
MaxUploadSize 16777216
DiskSpace 65536"
if ! bench_agent_said "LogData : [journal 31] Beginning at the end of the journal" 60; then
  echo "the agent's journal source did not begin:"; tail -30 "$root/agent.out"; exit 1
fi

mkdir -p "$root/rsyslog/work"
cat > "$root/rsyslog.conf" <<EOF
global(workDirectory="$root/rsyslog/work")
module(load="imjournal" StateFile="$root/rsyslog/work/imjournal.state" IgnorePreviousMessages="on"
       Ratelimit.Interval="0" PersistStateInterval="10000")
template(name="bench_msg" type="string" string="%msg%\n")
action(type="omfile" file="$root/rsyslog/journal.log" template="bench_msg")
EOF
# imjournal opens the system journal: here, in a mount namespace of its own,
# the benchmark's folder is /var/log/journal and /run/log is empty.
taskset -c "$cpus" unshare --mount --propagation private sh -c '
  journal=$1; shift
  if [ -d /var/log/journal ]; then
    mount --bind "$journal" /var/log/journal
  else
    mount -t tmpfs tmpfs /var/log && mkdir /var/log/journal && mount --bind "$journal" /var/log/journal
  fi
  if [ -d /run/log ]; then mount -t tmpfs tmpfs /run/log; fi
  exec "$@"' sh "$journal" "$rsyslogd" -n -f "$root/rsyslog.conf" -i "$root/rsyslog/rsyslogd.pid" \
  >"$root/rsyslog/out.txt" 2>&1 &
rsyslog_pid=$!

settle() { bench_settle "$1" 60; }
busiest() { bench_busiest "$1" "$2"; }
now_ns() { date +%s%N; }

sleep 2
kill -0 "$rsyslog_pid" 2>/dev/null || { echo "rsyslogd ended:"; cat "$root/rsyslog/out.txt"; exit 1; }
# One entry that both read before the load: imjournal keeps the cursor of
# the last entry it read, and opens the journal again at that cursor when
# the files change (the load fills more than one file, and the writer
# rotates them); without one it would begin at the end again.
export_entries 0 0 "$root/warm.export" warm warm
write_journal "$root/warm.export"
for _ in $(seq 100); do grep -q "load: warm 0 " "$root/rsyslog/journal.log" 2>/dev/null && break; sleep 0.1; done
grep -q "load: warm 0 " "$root/rsyslog/journal.log" 2>/dev/null || { echo "rsyslogd read nothing:"; cat "$root/rsyslog/out.txt"; exit 1; }
settle "$agent_pid"
settle "$rsyslog_pid"
kill -STOP "$agent_pid" "$rsyslog_pid"

last=$((entries + 1))
export_entries 1 "$last" "$root/bench.export" jbench END
w0=$(now_ns)
write_journal "$root/bench.export"
w1=$(now_ns)
rm -f "$root/bench.export"
# The agent has everything when its kept place is the last numbered entry
# (or the one after it, when a publication on the minute came first).
journalctl --directory="$journal" -o export -n 2 | sed -n 's/^__CURSOR=//p' > "$root/want.cursors"
[ "$(wc -l < "$root/want.cursors")" = 2 ] || { echo "journalctl did not list the last entries"; exit 1; }
echo "journal benchmark: $entries entries of 200-byte messages (+1 after them) written by"
echo "  systemd-journal-remote in $(awk -v a="$w0" -v b="$w1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }') s;" \
  "readers on core(s) $cpus, one after the other"

declare -A secs cpu_read cpu_all thread
for who in agent rsyslog; do
  if [ "$who" = agent ]; then
    pid=$agent_pid
    # Let go at second 1 of a minute: the publication due at second 59 came
    # while it was stopped and is made first (the file that holds the warm
    # entry goes), and the next is a minute away, so the load fills whole
    # files of 10,000 and the last numbered entry's goes when the entry
    # after it does not fit.
    sleep 2
    while [ "$(date +%-S)" != 1 ]; do sleep 0.05; done
  else
    pid=$rsyslog_pid
  fi
  c0=$(bench_cpu_ticks "$pid")
  bench_thread_ticks "$pid" > "$root/threads.0"
  t0=$(now_ns)
  kill -CONT "$pid"
  done_at=
  for _ in $(seq 12000); do
    if [ "$who" = agent ]; then
      got=$(cat "$root"/journal/31-*.cursor 2>/dev/null || true)
      [ -n "$got" ] && grep -qxF "$got" "$root/want.cursors" && done_at=$(now_ns)
    else
      tail -c 300 "$root/rsyslog/journal.log" 2>/dev/null | grep -q "load: END $last " && done_at=$(now_ns)
    fi
    [ -n "$done_at" ] && break
    sleep 0.01
  done
  [ -n "$done_at" ] || { echo "$who did not read everything in 120 s"; exit 1; }
  c1=$(bench_cpu_ticks "$pid")
  settle "$pid"
  c2=$(bench_cpu_ticks "$pid")
  bench_thread_ticks "$pid" > "$root/threads.1"
  secs[$who]=$(awk -v a="$t0" -v b="$done_at" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  cpu_read[$who]=$((c1 - c0))
  cpu_all[$who]=$((c2 - c0))
  thread[$who]=$(busiest "$root/threads.0" "$root/threads.1")
done

bench_stop_one "$agent_pid"; agent_pid=
bench_stop_one "$rsyslog_pid"; rsyslog_pid=
bench_logdata_files | python3 "$here/log_bench_count.py" json - > "$root/agent.count"
python3 "$here/log_bench_count.py" lines "$root/rsyslog/journal.log" > "$root/rsyslog.count"
files=$(bench_logdata_files | wc -l)
declare -A got dup
while read -r tag n d _; do got[$tag]=$n; dup[$tag]=$d; done < <(sed 's/^/agent-/' "$root/agent.count"; sed 's/^/rsyslog-/' "$root/rsyslog.count")

echo
printf '%-8s %10s %8s %6s %9s %12s %12s %12s %14s\n' reader entries lost dups seconds "entries/s" \
  "us/entry" "us/entry all" "thread us/ent"
declare -A rate us
for who in agent rsyslog; do
  n=${got[$who-jbench]:-0}
  rate[$who]=$(awk -v n="$n" -v s="${secs[$who]}" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print 0 }')
  us[$who]=$(bench_us_per "${cpu_all[$who]}" "$n")
  printf '%-8s %10d %8d %6d %9s %12s %12s %12s %14s\n' "$who" "$n" $((entries - n)) "${dup[$who-jbench]:-0}" \
    "${secs[$who]}" "${rate[$who]}" "$(bench_us_per "${cpu_read[$who]}" "$n")" "${us[$who]}" \
    "$(bench_us_per "${thread[$who]}" "$n")"
done
echo "(seconds: from SIGCONT until the reader had every entry; us/entry: CPU time, user + system,"
echo " of the whole process per entry until then; all: until it was idle again, the agent's uploads"
echo " of the $files log upload files it filled included; thread: its busiest thread, the reading one)"
echo
echo "entries per second: agent ${rate[agent]}, rsyslog ${rate[rsyslog]} (agent / rsyslog:" \
  "$(awk -v a="${rate[agent]}" -v b="${rate[rsyslog]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'); goal at least 1)"
echo "CPU per entry: agent ${us[agent]} us, rsyslog ${us[rsyslog]} us (agent / rsyslog:" \
  "$(awk -v a="${us[agent]}" -v b="${us[rsyslog]}" 'BEGIN { if (b > 0 && a != "-") printf "%.2f", a / b; else print "-" }'); goal at most 0.70)"
