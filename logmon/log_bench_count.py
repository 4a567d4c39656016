#!/usr/bin/env python3
"""Counts the numbered lines or datagrams that reached a log shipper's output.

Used by the log benchmarks (syslog_receiver_bench.sh, log_tail_bench.sh).
Every sent text carries " TAG N " (a tag without blanks and a number); this
prints one line per tag: "TAG DISTINCT DUPLICATES LOWEST HIGHEST".

  log_bench_count.py json FILE...   log upload files of the agent, read with
                                    the strict JSON parser (a document it
                                    refuses is an error); every event counts
  log_bench_count.py lines FILE...  text files with one line per event
                                    (rsyslog's output)
  A FILE of "-" reads the names from standard input, one a line.
"""

import json
import re
import sys

NUMBERED = re.compile(r" (?:load|tail): (\S+) (\d+) ")


def names(args):
    for a in args:
        if a == "-":
            for line in sys.stdin:
                if line.strip():
                    yield line.strip()
        else:
            yield a


def texts_json(path):
    def refuse(constant):
        raise ValueError(f"{path}: not JSON: {constant}")

    with open(path, "rb") as f:
        data = f.read()
    doc = json.loads(data.decode("utf-8", errors="strict"), parse_constant=refuse)
    for message in doc["Messages"]:
        for event in message["Events"]:
            yield event[0]


def texts_lines(path):
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        for line in f:
            yield line


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("json", "lines"):
        print(__doc__, file=sys.stderr)
        return 2
    reader = texts_json if sys.argv[1] == "json" else texts_lines
    seen = {}
    dups = {}
    for path in names(sys.argv[2:]):
        for text in reader(path):
            m = NUMBERED.search(text)
            if not m:
                continue
            tag, n = m.group(1), int(m.group(2))
            s = seen.setdefault(tag, set())
            if n in s:
                dups[tag] = dups.get(tag, 0) + 1
            else:
                s.add(n)
    for tag in sorted(seen):
        s = seen[tag]
        print(tag, len(s), dups.get(tag, 0), min(s), max(s))
    return 0


if __name__ == "__main__":
    sys.exit(main())
