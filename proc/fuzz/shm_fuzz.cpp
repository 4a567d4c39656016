// Walk, claims, defragmentation, the process tree's build, the socket and
// file harvest, the report and the detail ring reader over segments in heap
// buffers that the input writes, as a hostile writer would. The first byte
// picks the form of the input:
//   0: raw bytes from tlvLast on over a small record segment;
//   1: a segment filled by the test writer, then scribbled: each 6 bytes are
//      a 16-bit word index from the first record and a 32-bit value;
//   2: a detail ring: 8 bytes head, 8 bytes tail, then event bytes written
//      at the ring's start and before its end;
//   3: one socket table and one file table of raw bytes handed to the
//      harvest: the first bytes pick an accepted file geometry and how far
//      the data reaches, the rest fills both tables.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proc/files_server.h"
#include "proc/proc_tree.h"
#include "proc/shm_dump.h"
#include "proc/shm_segment.h"
#include "proc/shm_writer_test_support.h"

namespace {

constexpr size_t kRegion = 64 * 1024;

FILE* _sink() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

void _check(bool ok) {
  if (!ok) abort();
}

// Two rounds of build and report pass as the data collector makes them:
// every item populated (which harvests its sockets and files), orphans and
// gone records dropped. The tree never holds more items than the segment
// holds records, and nothing waits for the file monitor afterwards.
void _build_and_harvest(TlvSegment& seg) {
  zv_monitor_config(".*\\.log$");
  zv_monitor_output_start();
  ProcTree tree(&seg);
  const size_t most = seg.size() / kZvTlvFrameSize + 1;
  for (int round = 0; round < 2; ++round) {
    tree.build();
    _check(tree.size() <= most);
    auto& items = tree.items();
    for (auto it = items.begin(); it != items.end();) {
      ProcTreeItem& item = it->second;
      if (item.is_orphan()) {
        it = items.erase(it);
        continue;
      }
      ProcessSnapshot sample;
      if (item.has_proc() && !item.populate(sample)) {
        item.cleanup_shm();
        it = items.erase(it);
        continue;
      }
      _check(sample.transactions.size() <= most * kZvSocketsPerRecord);
      ++it;
    }
    _check(zv_monitor_pending() == 0);
  }
}

// Every rule over the segment; any read or write outside the heap buffer is
// the sanitizer's to find, a walk that does not end is the fuzzer's timeout.
void _exercise(TlvSegment& seg) {
  const size_t most = seg.size() / kZvTlvFrameSize + 1;
  size_t steps = 0;
  for (size_t off = seg.next(0); off; off = seg.next(off)) {
    _check(off >= seg.first() && off <= seg.last() && off % 8 == 0);
    _check(++steps <= most);
    seg.claim(off);
    seg.release_claim(off);
  }
  ZvTlvKey key{1, 0, 0};
  for (size_t off = seg.traverse_type(key, ZV_TLV_THREAD, 0, true); off;
       off = seg.traverse_type(key, ZV_TLV_THREAD, off, true)) {
    _check(off >= seg.first() && off <= seg.last());
  }
  zv_shm_dump_tlv_details(_sink(), &seg, false);
  _build_and_harvest(seg);
  seg.defrag(1);
  seg.recover();
  steps = 0;
  for (size_t off = seg.next(0); off; off = seg.next(off)) {
    _check(++steps <= most);
    seg.free_record(off);
  }
  seg.defrag(2);
  zv_shm_dump_tlv_details(_sink(), &seg, true);
}

void _raw(const uint8_t* data, size_t size) {
  HeapSegment heap(kRegion, false);
  size_t room = kRegion - kZvTlvLastOffset;
  memcpy(heap.data() + kZvTlvLastOffset, data, size < room ? size : room);
  if (!heap.seg.bind(heap.data(), heap.size())) return;
  _exercise(heap.seg);
}

void _scribbled(const uint8_t* data, size_t size) {
  HeapSegment heap(kRegion);
  ShmTestWriter w(heap.seg);
  w.add_proc({.pid = 1, .ppid = 0, .stime = 5, .name = "p", .cmdline = "p -x"});
  w.add_thread(1, 5, 2);
  w.add_thread(1, 5, 3);
  SocketSpec s{.fd = 4, .flags = 0x5251, .source = {2, 80, "10.0.0.1", ""}, .peer = {26, 1, "::1", ""}};
  w.add_sockets(1, 5, {s});
  w.add_fnames(1, 5, 3, 24, {{1, 1, "/tmp/a"}, {(1ull << 63) | 7, 2, "/tmp/b"}});
  w.add_fnames(1, 5, 4, 40, {{1, 0x20000, "/tmp/a.log"}, {1, 0x100000, "/tmp/b.log"}, {3, 0x60000, "/x.log"}});
  w.add(ZV_TLV_EMPTY, 0, 0, 0, std::vector<unsigned char>(64));
  w.add_thread(1, 5, 9);
  for (size_t i = 0; i + 6 <= size; i += 6) {
    uint16_t index;
    uint32_t value;
    memcpy(&index, data + i, 2);
    memcpy(&value, data + i + 2, 4);
    size_t off = kZvTlvFirstOffset + size_t{index} * 4;
    if (off + 4 <= heap.size()) w.poke32(off, value);
    if ((index & 0x7) == 0) _exercise(heap.seg);  // now and then, mid-scribble
  }
  _exercise(heap.seg);
}

void _ring(const uint8_t* data, size_t size) {
  static std::vector<uint64_t>* buffer = new std::vector<uint64_t>(kZvDetailSegmentSize / 8);
  auto* base = reinterpret_cast<unsigned char*>(buffer->data());
  ZvDetailRing ring;
  _check(ring.bind(base, kZvDetailSegmentSize));
  ring.lay_out();
  uint64_t head = 0, tail = 0;
  if (size >= 16) {
    memcpy(&head, data, 8);
    memcpy(&tail, data + 8, 8);
    data += 16;
    size -= 16;
  }
  // Offsets near the ends of the ring are the interesting ones.
  head %= kZvRingMax + 64;
  if (tail & 1) tail = kZvRingMax - (tail % 512);
  memcpy(base + kZvRingHeadOffset, &head, 8);
  memcpy(base + kZvRingTailOffset, &tail, 8);
  size_t half = size / 2;
  size_t n = half < 4096 ? half : 4096;
  memset(base + kZvRingArea, 0, 4096);
  memcpy(base + kZvRingArea, data, n);
  const size_t end_area = kZvRingArea + kZvRingMax - 512;
  memset(base + end_area, 0, kZvDetailSegmentSize - end_area);
  size_t m = size - half < kZvDetailSegmentSize - end_area ? size - half : kZvDetailSegmentSize - end_area;
  memcpy(base + end_area, data + half, m);
  for (int i = 0; i < 100000; ++i) {
    ZvDetailEvent e;
    ZvDetailRing::Status st = ring.peek(&e);
    if (st == ZvDetailRing::kEmpty || st == ZvDetailRing::kBoundsError) break;
    if (st == ZvDetailRing::kCorrupt) {
      ring.drop_all();
      break;
    }
    _check(e.data[e.len] == 0);
    _check(e.offset + kZvTlvHeaderSize + e.len <= kZvRingMax);
    ring.consume(e);
  }
}

void _harvest_raw(const uint8_t* data, size_t size) {
  static constexpr uint64_t kCounts[] = {2, 4, 8, 16, 32, 64};
  static constexpr uint64_t kSizes[] = {40, 48, 100, 128, 200, 336, 880, 2000, 2304};
  if (size < 3) return;
  const uint64_t count = kCounts[data[0] % 6];
  const uint64_t name_size = kSizes[data[1] % 9];
  const size_t table = kZvFnamesTableStart + count * (kZvFileEntryHeader + name_size);
  // From well short of the table to a little beyond it.
  const size_t len = table - (data[2] & 1 ? 0 : table / 2) + data[2] / 2;
  data += 3;
  size -= 3;
  std::vector<unsigned char> files(len, 0);
  memcpy(files.data(), data, size < len ? size : len);
  if (len >= kZvFnamesTableStart) {
    memcpy(files.data() + kZvFnamesCount, &count, 8);
    memcpy(files.data() + kZvFnamesNameSize, &name_size, 8);
  }
  zv_monitor_config(size & 1 ? "\\.log$" : nullptr);
  zv_monitor_output_start();
  ProcessSnapshot sample;
  sample.running = size & 2;
  zv_harvest_filenames(sample.files, files.data(), files.size(), true, 1);
  zv_harvest_filenames(sample.files, files.data(), files.size(), true, 1);
  zv_populate_file_monitor(sample);
  _check(zv_monitor_pending() == 0);
  // The socket table: exactly what the input holds when it is shorter than
  // the table (refused), else the table.
  std::vector<unsigned char> sockets(size > kZvSocketsTableLen ? size : kZvSocketsTableLen, 0);
  memcpy(sockets.data(), data, size);
  const size_t sockets_len = size < kZvSocketsTableLen && (size & 4) ? size : sockets.size();
  const std::vector<unsigned char> proc = ShmTestWriter::proc_data({.pid = 1, .exittime = 1});
  for (int round = 0; round < 2; ++round) {
    zv_harvest_socks(sample, sockets.data(), sockets_len, proc.data(), proc.size());
  }
  _check(sample.transactions.size() <= 2 * kZvSocketsPerRecord);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0: _raw(data + 1, size - 1); break;
    case 1: _scribbled(data + 1, size - 1); break;
    case 2: _ring(data + 1, size - 1); break;
    default: _harvest_raw(data + 1, size - 1); break;
  }
  return 0;
}
