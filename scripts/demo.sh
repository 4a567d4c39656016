#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent's main job on this
# machine: a private CA and the stand-in collector on a free loopback port,
# then brivexd in the foreground, registered with that collector, with every
# directory under demo/ (a local folder). The log configuration that the
# collector serves names two log sources: the file demo/app.log, to which
# the demo appends a line every ten seconds, and a syslog port, to which it
# sends a datagram as often with util-linux `logger --udp`. It prints the
# address of the collector's web view as soon as the collector runs, shows
# the agent's log and, at the end, what the collector received and the log
# events that arrived.
#
#   scripts/demo.sh               # on a terminal: Enter stops the agent; the
#                                 # collector's view stays up until a second Enter
#   scripts/demo.sh --for 70      # stops everything after 70 seconds
#
# Without a terminal and without --for (a script, CI) it runs for 70 seconds
# and stops, so that nothing waits for a key that no one can press. Ctrl-C
# stops everything at once.
#
# The agent reads /etc/brivex: in the demo that directory comes from a
# throwaway layer over /etc in a private mount namespace, so the host's /etc
# is never written; its data, kept copies, pid file and log are in demo/
# too, and the end of the run checks that nothing appeared in the agent's
# fixed places on the host. Needs root (as the agent itself does).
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
cmake --build build -j "$(nproc)" --target brivexd brivex-collector

demo=$(pwd)/demo
rm -rf "$demo"
mkdir -p "$demo/data" "$demo/keep" "$demo/pid" "$demo/certs" "$demo/store"
for d in etc opt; do mkdir -p "$demo/layers/$d/up" "$demo/layers/$d/work"; done
etc="$demo/layers/etc/up/brivex"
mkdir -p "$etc"

interactive=false
if [ "$run_for" -eq 0 ]; then
  if [ -t 0 ]; then
    interactive=true
  else
    run_for=70
  fi
fi

collector_pid=
agent_pid=
feeder_pid=
stop_pids() {
  for pid in "$@"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      wait "$pid" 2>/dev/null || true
    fi
  done
}
stop_agent() {
  stop_pids "$feeder_pid" "$agent_pid"
  feeder_pid=
  agent_pid=
}
stop() {
  stop_agent
  stop_pids "$collector_pid"
  collector_pid=
}
trap stop EXIT INT TERM

echo "== a private CA and the stand-in collector =="
build/bin/brivex-collector --make-cert "$demo/certs" >/dev/null
# The configuration the collector hands the agent at registration: the
# agent replaces its brivex.conf with it.
cat > "$demo/agent.conf" <<CONF
Tenant 1
DataDir $demo/data
DataKeepDir $demo/keep
CollectPeriod 20
CABundle $demo/certs/ca.pem
CONF
# The log configuration it serves: one file and one syslog port (a free one).
app_log="$demo/app.log"
: > "$app_log"
syslog_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
cat > "$demo/log_config.json" <<CONF
[{"type": "FILE", "id": "12", "limit": "0", "source": "$app_log"},
 {"type": "SYSLOG", "id": "13", "limit": "0", "source": "$syslog_port"}]
CONF
build/bin/brivex-collector --listen 127.0.0.1:0 --cert "$demo/certs/server.pem" \
  --key "$demo/certs/server.key" --store "$demo/store" --agent-config "$demo/agent.conf" \
  --log-config "$demo/log_config.json" > "$demo/collector.out" 2>&1 &
collector_pid=$!
for _ in $(seq 100); do [ -s "$demo/store/address" ] && break; sleep 0.1; done
address=$(cat "$demo/store/address")
view="https://$address/ui/"
echo "collector: https://$address (store: $demo/store)"
echo "web view:  $view"
echo "           (its certificate comes from the demo's own CA, $demo/certs/ca.pem:"
echo "           trust that file or accept the browser's warning; loopback only)"

# Point both the agent and the template it will receive at this collector.
for f in "$etc/brivex.conf" "$demo/agent.conf"; do
  {
    [ "$f" = "$etc/brivex.conf" ] && cat "$demo/agent.conf"
    echo "URL https://$address/SaveData.py/save_data"
    echo "URLfront $address"
  } > "$f.new"
  [ "$f" = "$demo/agent.conf" ] && cat "$demo/agent.conf" >> "$f.new"
  mv "$f.new" "$f"
done
head -c 15 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 15 > "$etc/collector.key"
echo >> "$etc/collector.key"

# The agent's fixed places on the host, as they are before the run.
fixed_places() {
  ls -ld /tmp/brivex /tmp/brivex_update.pkg /opt/brivex /var/run/brivex /run/brivex /etc/brivex \
    /usr/share/brivex /etc/ld.so.preload 2>/dev/null || true
  find /tmp/brivex /opt/brivex /var/run/brivex /run/brivex /etc/brivex /usr/share/brivex \
    -newer "$demo/started" 2>/dev/null || true
}
touch "$demo/started"
fixed_places > "$demo/fixed-before"

echo "== brivexd in the foreground (data: $demo/data, log: $demo/agent.log) =="
# The console carries every line of the agent's log (into demo/agent.log as
# well); syslog inside the namespace goes nowhere, so the host's journal is
# not written either.
unshare --mount --ipc --propagation private sh -c '
  for d in etc opt; do
    mount -t overlay overlay -o lowerdir=/$d,upperdir='"$demo"'/layers/$d/up,workdir='"$demo"'/layers/$d/work /$d
  done
  if [ -S /dev/log ]; then mount --bind /dev/null /dev/log; fi
  exec "$@"' sh build/bin/brivexd -D --datadir="$demo/data" --piddir="$demo/pid" \
  > >(tee "$demo/agent.log") 2>&1 &
agent_pid=$!

# Once the log threads run: a line for the file and a datagram for the
# syslog port every ten seconds. The file monitor reads at second 59 of each
# minute, the syslog receiver publishes at second 0 and at stop.
if $interactive; then
  reminder="press Enter to stop the agent"
else
  reminder="the demo stops at $(date -d "+$run_for seconds" +%H:%M:%S)"
fi
(
  sleeper=
  trap '[ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null; exit 0' TERM
  for _ in $(seq 600); do
    grep -q "LogData : syslog monitor thread created" "$demo/agent.log" 2>/dev/null && break
    sleep 0.1
  done
  n=1
  while kill -0 "$agent_pid" 2>/dev/null; do
    if [ $((n % 6)) -eq 0 ]; then echo "-- demo: web view at $view; $reminder"; fi
    echo "$(date -u +%H:%M:%S) demo line $n appended to app.log" >> "$app_log"
    logger --udp --server 127.0.0.1 --port "$syslog_port" --tag demo "demo datagram $n sent by logger" \
      2>/dev/null || true
    n=$((n + 1))
    sleep 10 &
    sleeper=$!
    wait "$sleeper" || true
    sleeper=
  done
) &
feeder_pid=$!
echo "log sources: $app_log (FILE, log 12) and UDP port $syslog_port (SYSLOG, log 13)"
echo "-- demo: web view at $view; $reminder"

if $interactive; then
  # Enter, the end of input or the end of the agent stops it; the
  # collector stays.
  while kill -0 "$agent_pid" 2>/dev/null; do
    rc=0
    read -r -t 1 _ || rc=$?
    if [ "$rc" -le 128 ]; then break; fi  # not a timeout
  done
else
  sleep "$run_for"
fi
stop_agent

echo
echo "== what the collector received =="
python3 - "$demo/store" <<'PY'
import json, os, sys
store = sys.argv[1]
counts = {}
with open(os.path.join(store, "requests.jsonl")) as f:
    for line in f:
        r = json.loads(line)
        key = (r.get("method"), r.get("path"), r.get("status"))
        counts[key] = counts.get(key, 0) + 1
for (method, path, status), n in sorted(counts.items(), key=str):
    print(f"{n:5d}  {method:4s} {path}  -> {status}")
uploads = os.path.join(store, "uploads")
items = sorted(os.listdir(uploads)) if os.path.isdir(uploads) else []
print(f"{len(items)} uploads stored in {uploads}:")
shown = items[-20:]
if len(items) > len(shown):
    print(f"    ({len(items) - len(shown)} older ones not shown)")
for name in shown:
    print("   ", name, sorted(os.listdir(os.path.join(uploads, name))))
PY

echo
echo "== the log events that arrived =="
python3 - "$demo/store" "$demo/data" <<'PY'
import json, os, sys, time
store, data = sys.argv[1], sys.argv[2]
files = []
uploads = os.path.join(store, "uploads")
for name in sorted(os.listdir(uploads)) if os.path.isdir(uploads) else []:
    part = os.path.join(uploads, name, "logdata")
    if os.path.isfile(part):
        files.append(("stored by the collector", part))
for name in sorted(os.listdir(data)) if os.path.isdir(data) else []:
    if name.startswith("brivex-") and name.endswith(".bin"):
        files.append(("waiting in the data directory", os.path.join(data, name)))
shown = 0
per_log = {}
for where, path in files:
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    for message in doc["Messages"]:
        for text, name, when in message["Events"]:
            stamp = time.strftime("%H:%M:%S", time.gmtime(int(when)))
            print(f"  log {message['Log']:>3}  {stamp}  {name:<24} {text}")
            shown += 1
            per_log[message["Log"]] = per_log.get(message["Log"], 0) + 1
    print(f"    ({where}: {os.path.relpath(path, os.path.dirname(store))})")
print(f"  events of log 12 (the file app.log): {per_log.get('12', 0)}, "
      f"of log 13 (syslog): {per_log.get('13', 0)}")
if shown == 0:
    print("  none yet (the file is read at second 59 of each minute and syslog published at second 0:")
    print("  run for at least 70 seconds)")
PY

echo
echo "== where things are =="
echo "collector's store:  $demo/store (requests.jsonl, uploads/)"
echo "agent's log:        $demo/agent.log"
echo "agent's data:       $demo/data (kept copies: $demo/keep)"
echo "web view:           $view (trust $demo/certs/ca.pem); to browse the store again later:"
echo "  build/bin/brivex-collector --listen $address --cert $demo/certs/server.pem \\"
echo "    --key $demo/certs/server.key --store $demo/store --log-config $demo/log_config.json"
echo "log sources:        $demo/app.log, UDP port $syslog_port (configuration: $demo/log_config.json)"
latest=$(ls -d "$demo"/store/uploads/*.json.gz 2>/dev/null | tail -n 1)
if [ -n "$latest" ]; then
  echo "latest data file, decoded:"
  echo "  zcat '$latest/datafile' | python3 -m json.tool | less"
fi

if $interactive && [ -n "$collector_pid" ] && kill -0 "$collector_pid" 2>/dev/null; then
  echo
  echo "The collector still serves the web view at $view"
  read -r -p "Press Enter to stop it. " _ || true
fi
stop

echo
echo "== outside demo/ =="
fixed_places > "$demo/fixed-after"
if diff -u "$demo/fixed-before" "$demo/fixed-after"; then
  echo "nothing appeared or changed in the agent's fixed places on the host"
  echo "(/tmp/brivex, /tmp/brivex_update.pkg, /opt/brivex, /var/run/brivex, /etc/brivex, /usr/share/brivex,"
  echo " /etc/ld.so.preload)"
else
  echo "the lines above appeared outside demo/ during the run" >&2
  exit 1
fi
