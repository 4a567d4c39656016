#!/usr/bin/python3
"""Outside readings for the acceptance test of the whole agent.

  acceptance_reader.py sample OUT --period S --port P --watch FILE
      Reads every process of the host with psutil (Debian's python3-psutil)
      and the server's TCP sockets with `ss`, again and again, as one JSON
      line per sweep into OUT, until SIGTERM: ten times a second in the
      seconds around each collection boundary (wall-clock multiples of S),
      once a second otherwise. FILE names (one per line) the pids whose threads are
      listed as well.

  acceptance_reader.py check --store DIR --samples OUT --events EVENTS
      Holds what the collector stored in DIR against the sweeps and against
      what the test did (EVENTS, JSON). Prints one line per check,
      "CHECK <name> PASS|FAIL <detail>", and the table of the comparisons,
      "TABLE <text>". Exits 0 when it could read everything (whatever the
      verdicts), 2 when it could not.

Only Python's own json and gzip modules parse what the agent wrote, and the
figures it is held against come from psutil, ss and the test's own records.
"""

import argparse
import bisect
import calendar
import gzip
import json
import os
import pwd
import re
import signal
import subprocess
import sys
import time

# ---- Sampling ----------------------------------------------------------------------------

def _user(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return None  # a uid without a name


def _sweep(psutil, watched, port):
    t0 = time.time()
    procs = {}
    # A fresh object for every process and sweep: psutil keeps what it read
    # of an object (its executable, for one) for the object's life, and a
    # process may exec between two sweeps.
    for pid in psutil.pids():
        try:
            p = psutil.Process(pid)
            with p.oneshot():
                cpu = p.cpu_times()
                mem = p.memory_info()
                row = {
                    "create": p.create_time(),
                    "ppid": p.ppid(),
                    "user": _user(p.uids().effective),
                    "exe": p.exe(),
                    "cmd": " ".join(p.cmdline()),
                    "utime": cpu.user,
                    "stime": cpu.system,
                    "rss": mem.rss,
                    "threads": p.num_threads(),
                    "status": p.status(),
                }
                if p.pid in watched:
                    row["tids"] = sorted(t.id for t in p.threads())
            procs[p.pid] = row
        except (psutil.NoSuchProcess, psutil.ZombieProcess, psutil.AccessDenied):
            continue
    sockets = []
    if port:
        out = subprocess.run(["ss", "-tanH", "( sport = :%d or dport = :%d )" % (port, port)],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 5:
                sockets.append([f[0], f[3], f[4]])
    return {"t0": t0, "t1": time.time(), "procs": procs, "ss": sockets}


def sample(args):
    import psutil  # Debian's python3-psutil

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    with open(args.out, "w") as out:
        while not stop:
            watched = set()
            try:
                with open(args.watch) as w:
                    watched = {int(x) for x in w.read().split()}
            except (OSError, ValueError):
                pass
            s = _sweep(psutil, watched, args.port)
            out.write(json.dumps(s) + "\n")
            out.flush()
            # Close to a boundary (up to 2 s before, 4 s after) ten sweeps a
            # second; elsewhere one.
            phase = time.time() % args.period
            pause = 0.1 if phase > args.period - 2 or phase < 4 else 1.0
            time.sleep(max(0.0, pause - (time.time() - s["t0"])))
    return 0

# ---- What the collector stored ---------------------------------------------------------------

WIN_EPOCH_US = 11644473600 * 1000000


def _load(path):
    raw = open(path, "rb").read()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)

    def bad(c):
        raise ValueError("constant " + c)

    return json.loads(raw.decode("utf-8"), parse_constant=bad)


_NAME_TIME = re.compile(r"brivex-(\d{4})-(\d\d)-(\d\d)-H(\d\d)-M(\d\d)-S(\d\d)-US(\d{6})")


def name_time(name):
    m = _NAME_TIME.search(name)
    if not m:
        return None
    y, mo, d, h, mi, s, us = (int(x) for x in m.groups())
    return calendar.timegm((y, mo, d, h, mi, s)) + us / 1e6


def _u(v):
    return int(v)


def _transaction_old(t):
    return {"status": t["Status"], "type": t["Type"], "role": t["Socket"], "sock_ip": t["SockIP"],
            "sock_port": _u(t["SockPort"]), "peer_ip": t["PeerIP"], "peer_port": _u(t["PeerPort"]),
            "read": _u(t["TransRead"]), "sent": _u(t["TransSent"]), "sd": _u(t["SD"])}


def _transaction_new(t):
    return {"status": t[1], "type": t[11], "role": t[12], "sock_ip": t[4], "sock_port": _u(t[5]),
            "peer_ip": t[2], "peer_port": _u(t[3]), "read": _u(t[7]), "sent": _u(t[6]),
            "sd": _u(t[18])}


def _file_names(files):
    return [f[1] for f in files if isinstance(f, list) and len(f) > 1]


def process_old(p):
    return {
        "lib_ver": _u(p["LibVer"]), "pid": _u(p["PID"]), "ppid": _u(p["PPID"]), "name": p["Name"],
        "cmd": p["CommandLine"], "create_us": _u(p["CreateTime"]), "exit_us": _u(p["ExitTime"]),
        "utime_us": _u(p["UserTime"]), "ktime_us": _u(p["KernelTime"]), "status": p["Status"],
        "user": p["Uname"], "ws": _u(p["WorkingSet"]), "file_read": _u(p["FileRead"]),
        "file_write": _u(p["FileWrite"]),
        "transactions": [_transaction_old(t) for t in p["Transaction"]],
        "files": _file_names(p["File"]),
        "threads": [{"tid": _u(t["TID"]), "exit": _u(t["ExitTime"])} for t in p["Thread"]],
    }


def process_new(p):
    return {
        "lib_ver": _u(p[30]), "pid": _u(p[17]), "ppid": _u(p[18]), "name": p[1], "cmd": p[2],
        "create_us": _u(p[26]), "exit_us": _u(p[29]), "utime_us": _u(p[11]), "ktime_us": _u(p[12]),
        "status": p[27], "user": p[28], "ws": _u(p[25]), "file_read": _u(p[3]),
        "file_write": _u(p[4]), "transactions": [_transaction_new(t) for t in p[9]],
        "files": _file_names(p[5]), "threads": [{"tid": _u(t[4]), "exit": _u(t[2])} for t in p[19]],
    }


def process_sum(p):
    return {
        "count": _u(p[1]), "pid": _u(p[2]), "ppid": _u(p[3]), "name": p[4], "cmd": p[5],
        "user": p[6], "lib_ver": _u(p[7]), "status": p[8], "create_us": _u(p[9]),
        "exit_us": _u(p[10]), "cpu_10us": _u(p[11]), "cpu_rate": float(p[12]), "ws": _u(p[13]),
        "private": _u(p[14]), "file_entries": _u(p[15]), "file_read": _u(p[16]),
        "file_write": _u(p[17]), "threads": _u(p[19]), "closed": _u(p[20]), "total": _u(p[21]),
        "sock_read": _u(p[22]), "sock_write": _u(p[24]),
        "transactions": [{"sock_port": _u(t[2]), "peer_port": _u(t[4]), "open": _u(t[5]),
                          "role": _u(t[7]), "sent": _u(t[10]), "read": _u(t[11]),
                          "non_intercepted": _u(t[14])} for t in p[30]],
    }


def create_s(create_us):
    return (create_us - WIN_EPOCH_US) / 1e6


class Store:
    """The uploads under DIR/uploads, complete ones only, by kind."""

    def __init__(self, store):
        self.data = []     # {"time", "stored", "kind", "procs", "polled", "name"}
        self.logs = []     # {"name", "time", "stored", "id", "doc"}
        self.systems = 0
        root = os.path.join(store, "uploads")
        for name in sorted(os.listdir(root)):
            if name.startswith("."):
                continue
            up = os.path.join(root, name)
            fields_path = os.path.join(up, "fields.json")
            fields = json.load(open(fields_path)) if os.path.exists(fields_path) else {}
            stored = os.stat(fields_path).st_mtime if os.path.exists(fields_path) else None
            filename = fields.get("filename", name)
            if os.path.exists(os.path.join(up, "logdata")):
                m = re.search(r"-(\d+)\.bin$", filename)
                self.logs.append({"name": filename, "time": name_time(filename), "stored": stored,
                                  "id": int(m.group(1)) if m else -1,
                                  "doc": _load(os.path.join(up, "logdata"))})
                continue
            if filename.endswith(".sys.json"):
                self.systems += 1
                continue
            if not os.path.exists(os.path.join(up, "datafile")):
                continue
            entry = {"name": filename, "time": name_time(filename), "stored": stored, "polled": []}
            if filename.endswith("_sum.jvl"):
                entry["kind"] = "summary"
                entry["system"] = _load(os.path.join(up, "datafile"))
                part = os.path.join(up, "procsums")
                entry["procs"] = [process_sum(p) for p in _load(part)] if os.path.exists(part) else []
            elif filename.endswith(".jvl"):
                entry["kind"] = "new"
                part = os.path.join(up, "processes")
                entry["procs"] = [process_new(p) for p in _load(part)] if os.path.exists(part) else []
            else:
                entry["kind"] = "old"
                doc = _load(os.path.join(up, "datafile"))
                entry["procs"] = [process_old(p) for p in doc["ProcessSnapshots"]]
            part = os.path.join(up, "polled_data")
            if os.path.exists(part):
                entry["polled"] = _load(part)
            self.data.append(entry)
        self.data.sort(key=lambda d: d["time"])

# ---- Checks ------------------------------------------------------------------------------------

class Verdicts:
    def __init__(self):
        self.order = []
        self.fails = {}
        self.counts = {}

    def check(self, name, ok, detail=""):
        if name not in self.counts:
            self.order.append(name)
            self.counts[name] = 0
            self.fails[name] = []
        self.counts[name] += 1
        if not ok:
            self.fails[name].append(detail)

    def print(self):
        for name in self.order:
            fails = self.fails[name]
            if fails:
                shown = "; ".join(fails[:6])
                more = " (and %d more)" % (len(fails) - 6) if len(fails) > 6 else ""
                print("CHECK %s FAIL %d of %d: %s%s" % (name, len(fails), self.counts[name], shown, more))
            else:
                print("CHECK %s PASS %d" % (name, self.counts[name]))


class Sweeps:
    def __init__(self, path):
        self.list = []
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    s = json.loads(line)
                    s["procs"] = {int(k): v for k, v in s["procs"].items()}
                    self.list.append(s)
        self.ends = [s["t1"] for s in self.list]
        self.starts = [s["t0"] for s in self.list]

    def before(self, t):
        """The last sweep that ended at or before t."""
        i = bisect.bisect_right(self.ends, t) - 1
        return self.list[i] if i >= 0 else None

    def after(self, t):
        """The first sweep that began at or after t."""
        i = bisect.bisect_left(self.starts, t)
        return self.list[i] if i < len(self.list) else None

    def between(self, t0, t1):
        return [s for s in self.list if s["t0"] >= t0 and s["t1"] <= t1]

    def first_seen(self, pid, create):
        for s in self.list:
            r = s["procs"].get(pid)
            if r and abs(r["create"] - create) < 0.05:
                return s["t0"]
        return None


TICK = 0.011  # psutil's CPU times come in ticks of 10 ms


class Table:
    """The largest differences seen for each figure."""

    def __init__(self):
        self.max = {}
        self.compared = 0
        self.distinct = set()

    def note(self, figure, value, where):
        if figure not in self.max or value > self.max[figure][0]:
            self.max[figure] = (value, where)

    def print(self, title):
        print("TABLE %s: %d process readings compared (%d distinct processes)" %
              (title, self.compared, len(self.distinct)))
        for figure, (value, where) in sorted(self.max.items()):
            print("TABLE   %-34s %12.3f  (%s)" % (figure, value, where))


def _bracket(sweeps, pid, t0, t1):
    """Psutil's readings of pid just before t0 and just after t1, when both
    are of the same process; else None."""
    b, a = sweeps.before(t0), sweeps.after(t1)
    if not b or not a:
        return None
    rb, ra = b["procs"].get(pid), a["procs"].get(pid)
    if not rb or not ra or abs(rb["create"] - ra["create"]) > 0.05:
        return None
    if "zombie" in (rb["status"], ra["status"]):
        return None  # its figures are gone
    return rb, ra


def _exe(path):
    # The kernel marks an executable that was removed; psutil leaves the
    # mark out.
    return path[:-len(" (deleted)")] if path.endswith(" (deleted)") else path


def _user_ok(reported, readings):
    names = {r["user"] for r in readings}
    if None in names:
        return reported in ("", "unknown")  # no name in the password database
    return reported in names


def _excess(value, low, high):
    """How far value lies outside [low, high] (0 inside)."""
    return max(0.0, low - value, value - high)


def compare_figures(v, t, p, rb, ra, where, check_cpu=True, check_rss=True, strict_rss=True):
    """One reported process against the two readings around its sample."""
    pid = p["pid"]
    t.compared += 1
    t.distinct.add((pid, round(rb["create"])))
    d_create = abs(create_s(p["create_us"]) - rb["create"])
    t.note("create time (s)", d_create, where)
    v.check("create_time_within_1s", d_create <= 1.0,
            "%s pid %d: %.3f s off (%s)" % (where, pid, d_create, p["cmd"][:60]))
    v.check("ppid", p["ppid"] in (rb["ppid"], ra["ppid"]),
            "%s pid %d: %d, psutil %d" % (where, pid, p["ppid"], rb["ppid"]))
    v.check("user", _user_ok(p["user"], (rb, ra)),
            "%s pid %d: %r, psutil %r" % (where, pid, p["user"], rb["user"]))
    v.check("command_line", p["cmd"] in (rb["cmd"], ra["cmd"]),
            "%s pid %d: %r, psutil %r" % (where, pid, p["cmd"][:80], rb["cmd"][:80]))
    v.check("executable", _exe(p["name"]) in (rb["exe"], ra["exe"]),
            "%s pid %d: %r, psutil %r" % (where, pid, p["name"], rb["exe"]))
    if check_cpu:
        for figure, key, value in (("user CPU (s)", "utime", p["utime_us"] / 1e6),
                                   ("kernel CPU (s)", "stime", p["ktime_us"] / 1e6)):
            low, high = rb[key] - TICK, ra[key] + TICK
            ex = _excess(value, low, high)
            t.note(figure + " from the reading before", abs(value - rb[key]), where)
            t.note(figure + " outside readings", ex, where)
            t.note(figure + " between readings", ra[key] - rb[key], where)
            v.check("cpu_times_between_readings", ex == 0,
                    "%s pid %d %s: %.3f not in [%.2f, %.2f] (%s)" %
                    (where, pid, key, value, rb[key], ra[key], p["cmd"][:50]))
    if not check_rss:
        return
    low, high = min(rb["rss"], ra["rss"]), max(rb["rss"], ra["rss"])
    dev = _excess(p["ws"], low, high) / max(1, high if p["ws"] > high else low) * 100
    whose = "" if strict_rss else ", other processes"
    t.note("resident size%s (%% outside readings)" % whose, dev, where)
    t.note("resident size%s (%% from the nearest reading)" % whose,
           min(abs(p["ws"] - rb["rss"]) / max(1, rb["rss"]), abs(p["ws"] - ra["rss"]) / max(1, ra["rss"])) * 100,
           where)
    # A resident size can move and move back between two readings a tenth of
    # a second apart: the test's own processes hold theirs still and are held
    # to it; every other process of the host only counts in the table.
    if strict_rss:
        v.check("resident_size_within_10pct", p["ws"] >= 0.9 * low and p["ws"] <= 1.1 * high,
                "%s pid %d: %d, psutil %d..%d (%s)" % (where, pid, p["ws"], low, high, p["cmd"][:50]))
    if p["lib_ver"] != 0:
        live = [th["tid"] for th in p["threads"] if th["exit"] == 0]
        lo, hi = min(rb["threads"], ra["threads"]), max(rb["threads"], ra["threads"])
        t.note("live threads (count outside readings)", _excess(len(live), lo, hi), where)
        v.check("thread_count", lo <= len(live) <= hi,
                "%s pid %d: %d live threads, psutil %d..%d" % (where, pid, len(live), lo, hi))
        if "tids" in rb and "tids" in ra:
            must = set(rb["tids"]) & set(ra["tids"])
            may = set(rb["tids"]) | set(ra["tids"])
            v.check("thread_ids", must <= set(live) <= may,
                    "%s pid %d: %s, psutil %s / %s" % (where, pid, sorted(live), rb["tids"], ra["tids"]))


def boundary(t, period):
    return int(t // period) * period


def run_checks(args):
    ev = json.load(open(args.events))
    store = Store(args.store)
    sweeps = Sweeps(args.samples)
    v = Verdicts()
    table = Table()
    mode = ev["mode"]
    period = ev["period"]
    data = [d for d in store.data if d["time"] and d["time"] >= ev["agent_start"]]
    kinds = {d["kind"] for d in data}
    want_kind = {"old": "old", "new": "new", "summary": "summary"}[mode]
    v.check("data_directories_after_registration", len(data) >= ev["min_directories"],
            "%d data directories arrived, %d wanted" % (len(data), ev["min_directories"]))
    v.check("layout", kinds <= {want_kind}, "kinds %s" % sorted(kinds))
    own = {r["pid"]: r for r in ev["processes"]}
    for r in ev["processes"]:
        r["create"] = sweeps_create(sweeps, r)

    if mode == "summary":
        check_summaries(v, table, ev, data, sweeps, own)
    else:
        check_periods(v, table, ev, data, sweeps, own)
    check_logs(v, ev, store)
    if mode != "old":
        check_polled(v, ev, data)
    v.print()
    table.print("psutil against the %s data directories" % mode)
    print("TABLE   data directories %d, log uploads %d" % (len(data), len(store.logs)))
    return 0


def sweeps_create(sweeps, r):
    """Psutil's start time of one of the test's processes (its first reading
    after it was started)."""
    for s in sweeps.list:
        if s["t0"] < r["start"] - 0.5:
            continue
        row = s["procs"].get(r["pid"])
        if row and row["create"] >= r["start"] - 1.5:
            return row["create"]
    return None


def _is_own(p, own):
    """p is one of the test's own processes (its pid and its start)."""
    r = own.get(p["pid"])
    return r is not None and _matches(p, r)


def _matches(p, r):
    if p["pid"] != r["pid"]:
        return False
    if r["create"] is None:
        # Too short for the readings (curl): its start lies within its life.
        return r["start"] - 1.5 <= create_s(p["create_us"]) <= (r["end"] or r["start"]) + 1.5
    return abs(create_s(p["create_us"]) - r["create"]) <= 1.0


def _entries(data, r):
    """(directory index, entry) of one of the test's processes."""
    out = []
    for i, d in enumerate(data):
        for p in d["procs"]:
            if _matches(p, r):
                out.append((i, p))
    return out


def check_once_per_directory(v, d, where):
    by_pid = {}
    for p in d["procs"]:
        by_pid.setdefault(p["pid"], []).append(p)
    for pid, ps in by_pid.items():
        if len(ps) == 1:
            continue
        running = [p for p in ps if p["status"] == "Running"]
        creates = sorted(create_s(p["create_us"]) for p in ps)
        close = any(b - a <= 1.0 for a, b in zip(creates, creates[1:]))
        v.check("once_per_directory", len(running) <= 1 and not close,
                "%s pid %d %d times (%s)" % (where, pid, len(ps), ", ".join(
                    "%s lib %d create %.0f" % (p["status"], p["lib_ver"], create_s(p["create_us"])) for p in ps)))


def check_exited_once(v, data):
    """A process (pid and start) is Exited in one directory at most and never
    reported after it."""
    exited = {}
    for i, d in enumerate(data):
        for p in d["procs"]:
            key = (p["pid"], p["create_us"])
            if key in exited:
                v.check("exited_once", False, "pid %d again in %s after Exited in %s" %
                        (p["pid"], d["name"], data[exited[key]]["name"]))
            elif p["status"] == "Exited":
                exited[key] = i
                v.check("exited_once", True)


def check_periods(v, t, ev, data, sweeps, own):
    period = ev["period"]
    server = next(r for r in ev["processes"] if r["role"] == "server")
    for d in data:
        start = boundary(d["time"], period)
        end = d["stored"] or d["time"] + 5
        d["window"] = (start, end)
        where = d["name"][7:36]
        check_once_per_directory(v, d, where)
        for p in d["procs"]:
            br = _bracket(sweeps, p["pid"], start, end)
            if not br:
                continue
            rb, ra = br
            if p["status"] == "Exited" and create_s(p["create_us"]) < rb["create"] - 1.0:
                continue  # an earlier process of the pid, reported once more as gone
            v.check("running_while_it_runs", p["status"] == "Running" and p["exit_us"] == 0,
                    "%s pid %d %s (%s)" % (where, p["pid"], p["status"], p["cmd"][:60]))
            compare_figures(v, t, p, rb, ra, where, strict_rss=_is_own(p, own))
    check_exited_once(v, data)
    check_own_processes(v, ev, data, sweeps, per_period=True)
    check_own_pids(v, ev, data)
    check_server(v, ev, data, sweeps, per_period=True)


def _alive_throughout(sweeps, r, t0, t1):
    return _bracket(sweeps, r["pid"], t0, t1) is not None and r["create"] is not None and \
        abs(_bracket(sweeps, r["pid"], t0, t1)[0]["create"] - r["create"]) < 0.05


def check_own_processes(v, ev, data, sweeps, per_period):
    """The test's own processes: every one in every directory of its life,
    with the library's version it must have, Exited once."""
    period = ev["period"]
    agent_pid = ev["agent_pid"]
    for r in ev["processes"]:
        entries = _entries(data, r)
        role = r["role"]
        name = "%s %d" % (role, r["pid"])
        if r["create"] is None and role != "curl":
            v.check("own_process_read_by_psutil", False, name + " never read")
            continue
        intercepted = r.get("intercepted", False)
        for i, p in entries:
            v.check("intercepted_has_library" if intercepted else "non_intercepted_lib_ver_0",
                    (p["lib_ver"] != 0) == intercepted,
                    "%s in %s with LibVer %d" % (name, data[i]["name"][7:36], p["lib_ver"]))
        if role == "curl":
            # Intercepted and younger than 80 s: never written.
            v.check("short_lived_intercepted_never_written", not entries,
                    "%s in %d directories" % (name, len(entries)))
            continue
        if role == "rss":
            for i, p in entries:
                v.check("known_resident_size", p["ws"] >= 64 << 20,
                        "%s: %d bytes" % (name, p["ws"]))
        if role == "nobody":
            for i, p in entries:
                v.check("other_user", p["user"] == "nobody", "%s: %r" % (name, p["user"]))
        if not per_period:
            continue
        # Every directory whose sample falls in the process's life (after
        # the 80 s of an intercepted one, 6 s after its start for the others,
        # which are found within a NIPD period) holds it, Running.
        # A pid taken again is found once the old process has been reported
        # gone, a NIPD period after the directory that did.
        grace = 81 if intercepted else (period + 6 if role == "new_owner" else 6)
        for i, d in enumerate(data):
            start, end = d["window"]
            if start < r["create"] + grace or not _alive_throughout(sweeps, r, start, end):
                continue
            found = [p for j, p in entries if j == i]
            v.check("own_process_in_every_directory", len(found) == 1 and found[0]["status"] == "Running",
                    "%s in %s: %s" % (name, d["name"][7:36], [p["status"] for p in found]))
        if intercepted:
            early = [data[i]["name"][7:36] for i, p in entries
                     if data[i]["window"][1] < r["create"] + 79]
            v.check("intercepted_younger_than_80s_not_written", not early,
                    "%s in %s" % (name, early))
            # Never also as a non-intercepted process under its pid.
            for d in data:
                for p in d["procs"]:
                    if p["pid"] == r["pid"] and p["lib_ver"] == 0 and not _matches(p, r) and \
                            (r["end"] is None or d["window"][0] < r["end"]):
                        v.check("intercepted_not_also_non_intercepted", False,
                                "%s in %s with LibVer 0, create %.0f" % (
                                    name, d["name"][7:36], create_s(p["create_us"])))
        if r["end"] is not None and r["end"] - r["create"] >= 6 and \
                r["end"] < data[-1]["window"][0] - 1:
            exited = [p for i, p in entries if p["status"] == "Exited"]
            v.check("exited_exactly_once", len(exited) == 1,
                    "%s Exited %d times (lived %.1f s)" % (name, len(exited), r["end"] - r["create"]))
    # The preload's trial run is not a process of the data.
    for d in data:
        for p in d["procs"]:
            if p["ppid"] == agent_pid and p["cmd"] == "/bin/true":
                v.check("preload_trial_run_not_written", False,
                        "%s: pid %d LibVer %d" % (d["name"][7:36], p["pid"], p["lib_ver"]))
    v.check("preload_trial_run_not_written", True)


def check_own_pids(v, ev, data):
    """Under the pid of one of the test's long-lived processes nothing but
    that process (or the other owner of the reused pid) is reported while it
    lives: no second entry with a start time of its own making."""
    for r in ev["processes"]:
        if r["role"] in ("curl", "short_lived") or r["create"] is None:
            continue
        owners = [x for x in ev["processes"] if x["pid"] == r["pid"] and x["create"] is not None]
        for d in data:
            if d["window"][0] < r["create"] or (r["end"] is not None and d["window"][0] > r["end"]):
                continue
            for p in d["procs"]:
                if p["pid"] == r["pid"] and not any(_matches(p, o) for o in owners):
                    v.check("own_pid_entries_are_its_process", False,
                            "%s %d in %s: %s LibVer %d, start %.0f s away" % (
                                r["role"], r["pid"], d["name"][7:36], p["status"], p["lib_ver"],
                                create_s(p["create_us"]) - r["create"]))
    v.check("own_pid_entries_are_its_process", True)


def _requests_between(ev, t0, t1):
    return [c for c in ev["curl"] if c["start"] >= t0 and c["end"] <= t1 and c["ok"]]


def check_server(v, ev, data, sweeps, per_period):
    srv = ev["server"]
    r = next(x for x in ev["processes"] if x["role"] == "server")
    idle = next(x for x in ev["processes"] if x["role"] == "idle_client")
    entries = _entries(data, r)
    if not entries:
        v.check("server_reported", False, "the server is in no data directory")
        return
    v.check("server_reported", True)
    first = entries[0][0]
    # Its connections from the first directory after the one before its
    # first appearance up to its last: each once, with curl's bytes.
    since = data[first - 1]["window"][1] if first > 0 else ev["agent_start"]
    until = data[entries[-1][0]]["window"][0]
    required = {c["local_port"]: c for c in _requests_between(ev, since, until)}
    seen = {}
    for i, p in entries:
        for tr in p["transactions"]:
            if tr["role"] != "Server":
                continue
            seen.setdefault(tr["peer_port"], []).append((i, tr))
    curl_ports = {c["local_port"] for c in ev["curl"]}
    for port, c in required.items():
        trs = seen.get(port, [])
        closed = [tr for i, tr in trs if tr["status"] == "Closed"]
        read = sum(tr["read"] for i, tr in trs)
        sent = sum(tr["sent"] for i, tr in trs)
        v.check("server_connection_once", len(closed) == 1,
                "curl port %d at %.0f: %d Closed entries" % (port, c["start"], len(closed)))
        v.check("server_connection_bytes", read == c["request"] and sent == c["response"],
                "curl port %d: read %d sent %d, curl %d / %d" % (port, read, sent, c["request"], c["response"]))
    for port, trs in seen.items():
        if port in curl_ports:
            closed = [tr for i, tr in trs if tr["status"] == "Closed"]
            v.check("server_connection_once", len(closed) <= 1, "port %d Closed %d times" % (port, len(closed)))
        elif port != ev["idle_port"] and port != 0:
            v.check("server_connections_known", False, "peer port %d: %s" % (port, trs[0][1]))
    # ss: the idle connection, held open for the whole run, is Open in
    # every directory of the server and of its client; every Open
    # connection of the server is one ss showed.
    for i, p in entries:
        d = data[i]
        b, a = sweeps.before(d["window"][0]), sweeps.after(d["window"][1])
        if not b or not a:
            continue
        est = set()
        for s in (b, a):
            for state, local, peer in s["ss"]:
                if state == "ESTAB" and local.endswith(":%d" % srv["port"]):
                    est.add(int(peer.rsplit(":", 1)[1]))
        both = {int(peer.rsplit(":", 1)[1]) for state, local, peer in b["ss"]
                if state == "ESTAB" and local.endswith(":%d" % srv["port"])} & \
               {int(peer.rsplit(":", 1)[1]) for state, local, peer in a["ss"]
                if state == "ESTAB" and local.endswith(":%d" % srv["port"])}
        open_ports = {tr["peer_port"] for tr in p["transactions"]
                      if tr["role"] == "Server" and tr["status"] == "Open"}
        where = d["name"][7:36]
        v.check("ss_connections_reported_open", both <= open_ports,
                "%s: ss ESTAB %s, reported Open %s" % (where, sorted(both), sorted(open_ports)))
        in_flight = {c["local_port"] for c in ev["curl"]
                     if c["start"] <= d["window"][1] and c["end"] >= d["window"][0]}
        v.check("reported_open_connections_in_ss", open_ports - {0} - in_flight <= est,
                "%s: reported Open %s, ss ESTAB %s" % (where, sorted(open_ports), sorted(est)))
    for i, p in _entries(data, idle):
        mine = [tr for tr in p["transactions"] if tr["peer_port"] == srv["port"] and tr["status"] == "Open"]
        v.check("idle_client_connection_open", len(mine) == 1 and mine[0]["sock_port"] == ev["idle_port"],
                "%s: %s" % (data[i]["name"][7:36], p["transactions"]))
    # Files: the served file in every directory whose period had requests,
    # and the file bytes read as many as were served (the first reading of
    # the directory lists aside).
    if per_period:
        for (i0, p0), (i1, p1) in zip(entries, entries[1:]):
            gap0, gap1 = data[i0]["window"][1], data[i1]["window"][0]
            inside = _requests_between(ev, gap0, gap1)
            overlap = [c for c in ev["curl"] if c["end"] >= data[i0]["window"][0] and
                       c["start"] <= data[i1]["window"][1]]
            delta = p1["file_read"] - p0["file_read"]
            where = data[i1]["name"][7:36]
            low = srv["size"] * len(inside)
            high = srv["size"] * len(overlap) + (1 << 20)
            v.check("server_file_read_bytes", low <= delta <= high,
                    "%s: %d bytes read, %d..%d served" % (where, delta, low, high))
            if inside:
                v.check("server_files_listed", srv["file"] in p1["files"],
                        "%s: %s not in %s" % (where, srv["file"], p1["files"][:5]))


def check_summaries(v, t, ev, data, sweeps, own):
    period = ev["period"]
    sp = ev["summary_period"]
    prev = None
    for d in data:
        end_b = boundary(d["time"], period)
        sys_count = int(d["system"][18]) if isinstance(d["system"], list) and len(d["system"]) > 18 else 0
        # The first period starts with the snapshot that only set the system
        # summary up: processes are folded from the collection after it. Every
        # later one starts with the boundary that ended the one before.
        start_b = prev if prev is not None else end_b - period * max(0, sys_count - 2)
        d["folds"] = list(range(int(start_b), int(end_b) + 1, period))
        d["window"] = (end_b, d["stored"] or d["time"] + 5)
        prev = end_b
    agent_pid = ev["agent_pid"]
    # Pids that two processes had during the run: the new owner is found once
    # the old one has been reported gone, up to a collection later.
    creates = {}
    for d in data:
        for p in d["procs"]:
            creates.setdefault(p["pid"], set()).add(round(create_s(p["create_us"])))
    reused = {pid for pid, c in creates.items() if len(c) > 1}
    for k, d in enumerate(data):
        where = d["name"][7:36]
        check_once_per_directory(v, d, where)
        folds = d["folds"]
        for p in d["procs"]:
            # Readings around every collection of the period: the window of a
            # collection is its boundary up to 3 s after (the written one up
            # to its upload).
            wins = [(b, b + 3) for b in folds[:-1]] + [d["window"]]
            brs = [_bracket(sweeps, p["pid"], w0, w1) for w0, w1 in wins]
            if not all(brs):
                continue
            if any(abs(br[0]["create"] - brs[0][0]["create"]) > 0.05 for br in brs):
                continue
            rb, ra = brs[-1]
            t.compared += 1
            v.check("running_while_it_runs", p["status"] == "Running" and p["exit_us"] == 0,
                    "%s pid %d %s (%s)" % (where, p["pid"], p["status"], p["cmd"][:60]))
            # Found during the period (an intercepted one is written from an
            # age of 80 s on): its count starts later.
            if create_s(p["create_us"]) > folds[0] - (81 if p["lib_ver"] else 6):
                continue
            v.check("summary_count", p["count"] == len(folds) or
                    (p["pid"] in reused and p["count"] == len(folds) - 1),
                    "%s pid %d count %d, %d collections (%s)" % (where, p["pid"], p["count"], len(folds), p["cmd"][:50]))
            first_b, first_a = brs[0]
            cpu = p["cpu_10us"] * 10 / 1e6
            low = (rb["utime"] + rb["stime"]) - (first_a["utime"] + first_a["stime"]) - 2 * TICK
            high = (ra["utime"] + ra["stime"]) - (first_b["utime"] + first_b["stime"]) + 2 * TICK
            ex = _excess(cpu, low, high)
            t.note("summary CPU (s outside readings)", ex, where)
            v.check("summary_cpu_between_readings", ex == 0,
                    "%s pid %d: %.3f s not in [%.2f, %.2f] (%s)" % (where, p["pid"], cpu, low, high, p["cmd"][:50]))
            rss = [x["rss"] for br in brs for x in br]
            dev = _excess(p["ws"], min(rss), max(rss)) / max(1, min(rss)) * 100
            t.note("summary mean resident (% outside readings)", dev, where)
            if _is_own(p, own):  # as for the directories: see compare_figures
                v.check("summary_mean_resident_within_10pct", 0.9 * min(rss) <= p["ws"] <= 1.1 * max(rss),
                        "%s pid %d: %d, psutil %d..%d (%s)" % (where, p["pid"], p["ws"], min(rss), max(rss), p["cmd"][:50]))
            # Identity as in the per-period data.
            compare_figures(v, t, dict(p, lib_ver=0), rb, ra, where, check_cpu=False, check_rss=False)
    check_exited_once(v, data)
    check_own_pids(v, ev, data)
    # The test's own processes: in every summary of their life; the
    # short-lived ones Exited once when they lived through a collection.
    for r in ev["processes"]:
        if r["create"] is None and r["role"] != "curl":
            v.check("own_process_read_by_psutil", False, "%s %d never read" % (r["role"], r["pid"]))
            continue
        entries = _entries(data, r)
        intercepted = r.get("intercepted", False)
        name = "%s %d" % (r["role"], r["pid"])
        for i, p in entries:
            v.check("intercepted_has_library" if intercepted else "non_intercepted_lib_ver_0",
                    (p["lib_ver"] != 0) == intercepted,
                    "%s in %s with LibVer %d" % (name, data[i]["name"][7:36], p["lib_ver"]))
        if r["role"] == "curl":
            v.check("short_lived_intercepted_never_written", not entries, "%s in %d summaries" % (name, len(entries)))
            continue
        if r["role"] in ("busy", "rss", "nobody", "server"):
            for i, p in entries:
                # CPU time only of the one that always uses it: the others
                # sleep, and the server's few milliseconds a minute may come
                # to nothing in a summary (psutil's bounds hold it all the same).
                zero = [f for f in ("cpu_10us", "ws") if p[f] == 0 and (f == "ws" or r["role"] == "busy")]
                if r["role"] == "server":
                    zero += [f for f in ("file_read", "file_entries") if p[f] == 0]
                v.check("summary_figures_not_zero", not zero, "%s in %s: %s 0" % (name, data[i]["name"][7:36], zero))
        if r["role"] == "rss":
            for i, p in entries:
                v.check("known_resident_size", p["ws"] >= 64 << 20, "%s: %d bytes" % (name, p["ws"]))
        if r["role"] == "nobody":
            for i, p in entries:
                v.check("other_user", p["user"] == "nobody", "%s: %r" % (name, p["user"]))
        crossed = [b for d in data for b in d["folds"]
                   if r["create"] + 6 <= b and (r["end"] is None or b + 3 <= r["end"])]
        if r["end"] is not None and crossed and r["end"] < data[-1]["folds"][-1] - ev["period"]:
            exited = [p for i, p in entries if p["status"] == "Exited"]
            v.check("exited_exactly_once", len(exited) == 1,
                    "%s Exited %d times (lived %.1f s)" % (name, len(exited), r["end"] - r["create"]))
        if r["end"] is None and r["role"] != "server" and r["role"] != "idle_client":
            for d in data:
                # A summary holds the processes seen at two collections or more.
                if len(d["folds"]) >= 2 and d["folds"][0] >= r["create"] + 6:
                    v.check("own_process_in_every_summary", any(_matches(p, r) for p in d["procs"]),
                            "%s not in %s" % (name, d["name"][7:36]))
    for d in data:
        for p in d["procs"]:
            if p["ppid"] == agent_pid and p["cmd"] == "/bin/true":
                v.check("preload_trial_run_not_written", False, "%s: pid %d" % (d["name"][7:36], p["pid"]))
    v.check("preload_trial_run_not_written", True)
    # The server's connections of each period in its summary, with curl's bytes.
    srv = ev["server"]
    r = next(x for x in ev["processes"] if x["role"] == "server")
    for i, p in _entries(data, r):
        d = data[i]
        # From its first collection in the period (it is written from an age
        # of 80 s on).
        first = d["folds"][max(0, len(d["folds"]) - p["count"])]
        inside = _requests_between(ev, first + 3, d["folds"][-1])
        by_port = {}
        for tr in p["transactions"]:
            by_port.setdefault(tr["peer_port"], []).append(tr)
        where = d["name"][7:36]
        for c in inside:
            trs = by_port.get(c["local_port"], [])
            v.check("summary_server_connection_once", len(trs) == 1,
                    "%s curl port %d: %d entries" % (where, c["local_port"], len(trs)))
            if len(trs) == 1:
                v.check("summary_server_connection_bytes",
                        trs[0]["read"] == c["request"] and trs[0]["sent"] == c["response"],
                        "%s port %d: read %d sent %d, curl %d / %d" % (
                            where, c["local_port"], trs[0]["read"], trs[0]["sent"], c["request"], c["response"]))
        v.check("summary_server_file_read_bytes", p["file_read"] >= srv["size"] * len(inside),
                "%s: %d bytes read, %d served" % (where, p["file_read"], srv["size"] * len(inside)))


def _events(store, log_id):
    """(upload, text, name) of every event of the log id, and the uploads
    that hold a section of it."""
    out, files = [], []
    for up in store.logs:
        doc = up["doc"]
        sections = [m for m in doc["Messages"] if int(m["Log"]) == log_id]
        if not sections:
            continue
        n = 0
        for m in sections:
            for e in m["Events"]:
                out.append((up, e[0], e[1]))
                n += 1
        files.append((up, n))
    return out, files


def _exactly_once(v, name, seqs_sent, texts, tag):
    counts = {}
    other = 0
    number = re.compile(r"(?:^|\s)%s (\d+)(?:\s|$)" % tag)
    for text in texts:
        m = number.search(text)
        if m:
            counts[int(m.group(1))] = counts.get(int(m.group(1)), 0) + 1
        else:
            other += 1
    lost = [s for s in seqs_sent if counts.get(s, 0) == 0]
    dup = [s for s, n in counts.items() if n > 1]
    extra = [s for s in counts if s not in set(seqs_sent)]
    v.check(name + "_none_lost", not lost, "%d of %d lost: %s" % (len(lost), len(seqs_sent), lost[:15]))
    v.check(name + "_none_repeated", not dup, "%d repeated: %s" % (len(dup), sorted(dup)[:15]))
    v.check(name + "_none_unknown", not extra and other == 0,
            "%d unknown numbers %s, %d other events" % (len(extra), sorted(extra)[:10], other))


def check_logs(v, ev, store):
    lg = ev["log"]
    events, _ = _events(store, lg["id"])
    texts = [t for up, t, n in events]
    v.check("log_lines_carry_the_path", all(n == lg["path"] for up, t, n in events),
            "names %s" % sorted({n for up, t, n in events})[:4])
    pre = [t for t in texts if t.startswith(lg["pre_tag"] + " ")]
    v.check("log_lines_from_before_the_start_never_sent", not pre, "%d sent: %s" % (len(pre), pre[:3]))
    _exactly_once(v, "log_lines", lg["written"], [t for t in texts if not t.startswith(lg["pre_tag"] + " ")], lg["tag"])
    sy = ev["syslog"]
    events, files = _events(store, sy["id"])
    _exactly_once(v, "syslog_datagrams", [s for s, t in sy["sent"]], [t for up, t, n in events], sy["tag"])
    sent_times = sorted(t for s, t in sy["sent"])
    files.sort(key=lambda f: f[0]["time"] or 0)
    for up, n in files:
        t0 = up["time"]
        # A file covers the time from its creation to the next minute's start,
        # when it is published: empty only when no datagram was sent then.
        end = (t0 // 60 + 1) * 60
        busy = any(t0 + 0.5 <= t <= end - 0.5 for t in sent_times)
        v.check("no_empty_syslog_file_while_datagrams_flow", n > 0 or not busy,
                "%s empty" % up["name"])
    # One file a minute: the receiver publishes at each minute's start (the
    # first file, made when the thread started, may be younger).
    times = [f[0]["time"] for f in files if f[0]["time"]]
    close = [(a, b) for a, b in zip(times[1:], times[2:]) if b - a < 30]
    v.check("no_burst_of_syslog_files", not close,
            "%d files within 30 s of the one before (first at %s)" % (
                len(close), time.strftime("%H:%M:%S", time.gmtime(close[0][1])) if close else ""))


def _collect_time(text):
    """"YYYY:MM:DD:hh:mm:ss:uuuuuu" (UTC) in seconds."""
    f = [int(x) for x in text.split(":")]
    return calendar.timegm(tuple(f[:6])) + f[6] / 1e6


def check_polled(v, ev, data):
    """Each command runs every 10 s from its first run on: every run's result
    arrives once, with its output and exit code 0, up to the runs that the
    last directory could hold."""
    results = {}
    for d in data:
        for rec in d["polled"]:
            results.setdefault(rec[1], []).append((d, rec))
    last = data[-1]["window"][0] if data else 0
    for cmd in ev["polled"]:
        got = results.get(cmd["name"], [])
        for d, rec in got:
            v.check("polled_value_and_exit_code", rec[2] == cmd["value"] and int(rec[3]) == 0,
                    "%s: %r exit %s" % (cmd["name"], rec[2], rec[3]))
        times = sorted(round(_collect_time(rec[4])) for d, rec in got)
        v.check("polled_results_arrive", len(times) >= 2,
                "%s: %d results" % (cmd["name"], len(times)))
        if len(times) < 2:
            continue
        dup = len(times) - len(set(times))
        v.check("polled_results_once", dup == 0, "%s: %d runs twice" % (cmd["name"], dup))
        gaps = [(a, b) for a, b in zip(times, times[1:]) if b - a > 10]
        v.check("polled_runs_every_interval", not gaps,
                "%s: no result between %s" % (cmd["name"], ", ".join(
                    "%s and %s" % (time.strftime("%H:%M:%S", time.gmtime(a)),
                                   time.strftime("%H:%M:%S", time.gmtime(b))) for a, b in gaps[:4])))
        v.check("polled_results_to_the_end", times[-1] >= last - 20,
                "%s: last result %s, last directory %s" % (
                    cmd["name"], time.strftime("%H:%M:%S", time.gmtime(times[-1])),
                    time.strftime("%H:%M:%S", time.gmtime(last))))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    s = sub.add_parser("sample")
    s.add_argument("out")
    s.add_argument("--period", type=int, default=20)
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--watch", default="")
    c = sub.add_parser("check")
    c.add_argument("--store", required=True)
    c.add_argument("--samples", required=True)
    c.add_argument("--events", required=True)
    args = ap.parse_args()
    if args.what == "sample":
        return sample(args)
    try:
        return run_checks(args)
    except Exception as e:  # an unreadable upload or record is a failure of its own
        import traceback
        traceback.print_exc()
        print("CHECK readable_uploads FAIL %s: %s" % (type(e).__name__, e))
        return 2


if __name__ == "__main__":
    sys.exit(main())
