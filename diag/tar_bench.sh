#!/bin/bash
# Packing a diagnostic bundle: the agent's tar writer with gzip beside
# `tar -cf - | gzip -6` on the same tree in the same run. Prints wall time,
# archive size and peak memory of each (median of RUNS), their ratios, and
# the writer's peak memory for a tree a tenth the size (it must not grow with
# the tree).
#
#   diag/tar_bench.sh [build-dir] [runs]
# Goal: wall time at most 1.2 times, size within 1 %, memory independent of
# the tree's size.
set -euo pipefail
build=${1:-build}
runs=${2:-3}
packer=$build/bench/tar_pack_bench
[ -x "$packer" ] || { echo "no $packer (build with benchmarks)" >&2; exit 1; }

root=$(mktemp -d /var/tmp/brivex-tar-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT

# A tree like a bundle's: about 2,000 files, 200 MiB, in folders, text that
# compresses as logs and data files do, some already compressed.
make_tree() {  # DIR FILES
  python3 - "$1" "$2" <<'PY'
import os, random, sys, zlib
root, files = sys.argv[1], int(sys.argv[2])
random.seed(42)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(2, 9)))
         for _ in range(3000)]
for i in range(files):
    d = os.path.join(root, 'd%02d' % (i % 40), 'e%d' % (i % 7))
    os.makedirs(d, exist_ok=True)
    size = 100 * 1024 + random.randint(-20000, 20000)
    if i % 10 == 0:   # an already compressed data file
        data = random.randbytes(size)
    else:             # log-like text
        out = []
        n = 0
        while n < size:
            line = '2026-12-21T10:%02d:%02d host app[%d]: %s %d\n' % (
                random.randint(0, 59), random.randint(0, 59), random.randint(100, 99999),
                ' '.join(random.choice(words) for _ in range(random.randint(4, 14))),
                random.randint(0, 1 << 30))
            out.append(line)
            n += len(line)
        data = ''.join(out).encode()[:size]
    with open(os.path.join(d, 'f%04d.log' % i), 'wb') as f:
        f.write(data)
PY
}

make_tree "$root/tree" 2000
make_tree "$root/small" 200
tree_mib=$(du -sm "$root/tree" | cut -f1)
small_mib=$(du -sm "$root/small" | cut -f1)
find "$root/tree" "$root/small" -type f -exec cat {} + >/dev/null  # warm the page cache

# Runs "$@" under GNU time; prints "seconds peak-KiB".
measure() { /usr/bin/time -f "%e %M" -o "$root/time" "$@" >/dev/null; cat "$root/time"; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

: >"$root/ours"; : >"$root/theirs"; : >"$root/small_mem"
for ((i = 0; i < runs; i++)); do
  rm -f "$root/ours.tar.gz" "$root/theirs.tar.gz"
  measure "$packer" "$root/tree" "$root/ours.tar.gz" >>"$root/ours"
  measure sh -c 'tar -cf - -C "$1" tree | gzip -6 >"$2"' sh "$root" "$root/theirs.tar.gz" >>"$root/theirs"
  rm -f "$root/small.tar.gz"
  measure "$packer" "$root/small" "$root/small.tar.gz" >>"$root/small_mem"
done
tar -tzf "$root/ours.tar.gz" >/dev/null   # GNU tar reads it
entries=$(tar -tzf "$root/ours.tar.gz" | wc -l)

our_s=$(cut -d' ' -f1 "$root/ours" | median)
their_s=$(cut -d' ' -f1 "$root/theirs" | median)
our_kib=$(cut -d' ' -f2 "$root/ours" | median)
their_kib=$(cut -d' ' -f2 "$root/theirs" | median)
small_kib=$(cut -d' ' -f2 "$root/small_mem" | median)
our_size=$(stat -c %s "$root/ours.tar.gz")
their_size=$(stat -c %s "$root/theirs.tar.gz")

echo "tree: $entries entries, $tree_mib MiB (small tree: $small_mib MiB); median of $runs runs"
printf '%-22s %8s %14s %10s\n' "" "wall s" "archive bytes" "peak KiB"
printf '%-22s %8s %14s %10s\n' "tar writer + gzip" "$our_s" "$our_size" "$our_kib"
printf '%-22s %8s %14s %10s\n' "tar -cf - | gzip -6" "$their_s" "$their_size" "$their_kib"
awk -v a="$our_s" -v b="$their_s" -v c="$our_size" -v d="$their_size" \
    'BEGIN {printf "ratios: wall %.2f (goal <= 1.20), size %.4f (goal within 1 %%)\n", a / b, c / d}'
echo "tar writer peak memory: $our_kib KiB for $tree_mib MiB, $small_kib KiB for $small_mib MiB"
