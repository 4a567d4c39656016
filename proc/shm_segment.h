// The System V shared-memory segments that the intercept library fills from
// inside every monitored process: one record segment of typed records, and
// up to three detail segments that work as ring buffers.
//
// Every byte of a segment is written by processes of any user (the segments
// are mode 0666), so everything read from one is untrusted: a header is read
// once into a private copy, every length and offset is checked against the
// segment's real size with overflow-safe arithmetic, records must be 8-byte
// aligned (their lengths multiples of 8), and walks only go forward. A
// hostile or broken writer can make the agent skip records; it cannot make
// it crash, hang, or write outside a segment.
//
// The rules live in two views over a plain memory region, TlvSegment and
// ZvDetailRing, so that tests and the fuzzer run them over a heap buffer; the
// zv_ functions below apply them to the segments this process attached.
//
//   TlvSegment seg;
//   seg.bind(buffer, kZvTlvSegmentSize);     // a region that holds a segment
//   for (size_t off = seg.next(0); off; off = seg.next(off)) {
//     _zv_tlv_type_struct h;
//     if (seg.header(off, &h)) ...           // h is a checked private copy
//   }
//
// Threads: walks, defragmentation, claims and the ring readers run on the
// data collector thread (the rings on their log threads); the feature bits
// are also changed by the thread that loads the configuration (atomic).
#ifndef BRIVEX_PROC_SHM_SEGMENT_H
#define BRIVEX_PROC_SHM_SEGMENT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "abi/shm_layout.h"
#include "util/fd.h"

// ---- Layout ------------------------------------------------------------------

// The layout is defined once, in C, for the library and the agent
// (abi/shm_layout.h: the record header _zv_tlv_type_struct, the control block
// ControlBlockTLV, the record types ZV_TLV_*, the feature bits ZV_CF_*); the
// names below are the agent's for the same values.

inline constexpr uint64_t kZvTlvStartVal = ZV_TLV_START_VAL;
inline constexpr uint64_t kZvTlvEndVal = ZV_TLV_END_VAL;
inline constexpr size_t kZvTlvHeaderSize = ZV_TLV_HEADER_SIZE;
inline constexpr size_t kZvTlvFrameSize = ZV_TLV_FRAME_SIZE;  // header and trailer

// Segment ids (the key is zv_os_ftok(id)), sizes and the kind words.
inline constexpr int kZvTlvSegmentId = ZV_SHM_RECORD_ID;
inline constexpr int kZvDetailSocketFileId = ZV_SHM_DETAIL_SOCKET_FILE_ID;  // detail segment 1
inline constexpr int kZvDetailSqlId = ZV_SHM_DETAIL_SQL_ID;                 // detail segment 2
inline constexpr int kZvDetailUrlId = ZV_SHM_DETAIL_URL_ID;                 // detail segment 3
inline constexpr size_t kZvTlvSegmentSize = ZV_SHM_RECORD_SIZE;
inline constexpr size_t kZvDetailSegmentSize = ZV_SHM_DETAIL_SIZE;
inline constexpr uint64_t kZvKindRecord = ZV_SHM_KIND_RECORD;
inline constexpr uint64_t kZvKindDetail = ZV_SHM_KIND_DETAIL;
inline constexpr uint64_t kZvKindOther = ZV_SHM_KIND_OTHER;

// Record segment offsets.
inline constexpr size_t kZvControlOffset = ZV_SHM_CONTROL_OFF;
inline constexpr size_t kZvTlvLastOffset = ZV_SHM_TLV_LAST_OFF;    // tlvLast
inline constexpr size_t kZvTlvGuardOffset = ZV_SHM_GUARD_OFF;      // guard, kZvTlvEndVal
inline constexpr size_t kZvTlvFirstOffset = ZV_SHM_TLV_FIRST_OFF;  // the first record
// The boot time word that start times are computed with (the library's area).
inline constexpr size_t kZvBootTimeOffset = ZV_SHM_LIB_BOOT_TIME;
// The smallest region that holds a layout: the first record and a LOOPTOP.
inline constexpr size_t kZvTlvMinSize = kZvTlvFirstOffset + 2 * kZvTlvFrameSize;

inline constexpr uint32_t kZvTlvFlagLive = ZV_TLV_FLAG_LIVE;

// PROC data (TrackProcess), offsets within the data.
inline constexpr size_t kZvProcFlags = ZV_PROC_FLAGS;
inline constexpr size_t kZvProcPid = ZV_PROC_PID;
inline constexpr size_t kZvProcPpid = ZV_PROC_PPID;
inline constexpr size_t kZvProcStart = ZV_PROC_START;
inline constexpr size_t kZvProcName = ZV_PROC_NAME;
inline constexpr size_t kZvProcNameSize = ZV_PROC_NAME_SIZE;
inline constexpr size_t kZvProcTransactions = ZV_PROC_TRANSACTIONS;
inline constexpr size_t kZvProcTioRead = ZV_PROC_TIO_READ;
inline constexpr size_t kZvProcTioWrite = ZV_PROC_TIO_WRITE;
inline constexpr size_t kZvProcSendNum = ZV_PROC_SEND_NUM;
inline constexpr size_t kZvProcRecvNum = ZV_PROC_RECV_NUM;
inline constexpr size_t kZvProcFioRead = ZV_PROC_FIO_READ;
inline constexpr size_t kZvProcFioWrite = ZV_PROC_FIO_WRITE;
inline constexpr size_t kZvProcTail = ZV_PROC_TAIL;
// Process tail ("TLV-Unames"), offsets from the tail.
inline constexpr size_t kZvTailExitTime = ZV_TAIL_EXIT_TIME;
inline constexpr size_t kZvTailUserTime = ZV_TAIL_USER_TIME;
inline constexpr size_t kZvTailSysTime = ZV_TAIL_SYS_TIME;
inline constexpr size_t kZvTailWorkingSet = ZV_TAIL_WORKING_SET;
inline constexpr size_t kZvTailMajorFaults = ZV_TAIL_MAJOR_FAULTS;
inline constexpr size_t kZvTailMinorFaults = ZV_TAIL_MINOR_FAULTS;
inline constexpr size_t kZvTailUid = ZV_TAIL_UID;
inline constexpr size_t kZvTailLibVer = ZV_TAIL_LIB_VER;
inline constexpr size_t kZvTailProcCount = ZV_TAIL_PROC_COUNT;
inline constexpr size_t kZvTailUname = ZV_TAIL_UNAME;
inline constexpr size_t kZvTailUnameSize = ZV_TAIL_UNAME_SIZE;
inline constexpr size_t kZvTailCmdline = ZV_TAIL_CMDLINE;
// The smallest PROC data that holds every fixed field (the command line may
// be empty but needs its terminator).
inline constexpr size_t kZvProcMinLen = ZV_PROC_MIN_LEN;

// THREAD data (Tracks).
inline constexpr size_t kZvThreadTid = ZV_THREAD_TID;
inline constexpr size_t kZvThreadFlags = ZV_THREAD_FLAGS;
inline constexpr size_t kZvThreadPid = ZV_THREAD_PID;

// SOCKETS data (TrackSocketExtended_t) and FNAMES data
// (TrackFilesExtended_t): the claim word at 4 of both.
inline constexpr size_t kZvClaimWord = ZV_CLAIM_WORD;
inline constexpr uint32_t kZvClaimCollectable = ZV_CLAIM_COLLECTABLE;
inline constexpr uint32_t kZvClaimTaken = ZV_CLAIM_TAKEN;
inline constexpr size_t kZvSocketsCount = ZV_SOCKETS_COUNT;
inline constexpr size_t kZvSocketsEntries = ZV_SOCKETS_ENTRIES;
inline constexpr size_t kZvSocketEntrySize = ZV_SOCKET_ENTRY_SIZE;
inline constexpr size_t kZvSocketsPerRecord = ZV_SOCKETS_PER_RECORD;
// Socket entry fields.
inline constexpr size_t kZvSockFd = ZV_SOCK_FD;
inline constexpr size_t kZvSockFlags = ZV_SOCK_FLAGS;
inline constexpr size_t kZvSockRead = ZV_SOCK_READ;
inline constexpr size_t kZvSockWrite = ZV_SOCK_WRITE;
inline constexpr size_t kZvSockTid = ZV_SOCK_TID;
inline constexpr size_t kZvSockSource = ZV_SOCK_SOURCE;
inline constexpr size_t kZvSockPeer = ZV_SOCK_PEER;
inline constexpr size_t kZvSockOpenTime = ZV_SOCK_OPEN_TIME;
inline constexpr size_t kZvSockCloseTime = ZV_SOCK_CLOSE_TIME;
inline constexpr size_t kZvSockRespTime = ZV_SOCK_RESP_TIME;
inline constexpr size_t kZvSockRespCount = ZV_SOCK_RESP_COUNT;
// SockAddr (84 bytes).
inline constexpr size_t kZvSockAddrSize = ZV_SOCKADDR_SIZE;
inline constexpr size_t kZvSockAddrPort = ZV_SOCKADDR_PORT;
inline constexpr size_t kZvSockAddrV4 = ZV_SOCKADDR_V4;
inline constexpr size_t kZvSockAddrV6 = ZV_SOCKADDR_V6;
inline constexpr size_t kZvSockAddrTextInline = ZV_SOCKADDR_TEXT_INLINE;  // family 0xDEAD
inline constexpr size_t kZvSockAddrTextInlineMax = ZV_SOCKADDR_TEXT_INLINE_MAX;
inline constexpr size_t kZvSockAddrText = ZV_SOCKADDR_TEXT;               // preformatted text
inline constexpr uint16_t kZvFamilyText = ZV_FAMILY_TEXT;
// FNAMES.
inline constexpr size_t kZvFnamesCount = ZV_FNAMES_COUNT;
inline constexpr size_t kZvFnamesNameSize = ZV_FNAMES_NAME_SIZE;
inline constexpr size_t kZvFnamesEntries = ZV_FNAMES_ENTRIES;
inline constexpr size_t kZvFileEntryHeader = ZV_FILE_ENTRY_HEADER;
inline constexpr uint64_t kZvFileEntryFree = ZV_FILE_ENTRY_FREE;

// DETAILS data (type 3).
inline constexpr size_t kZvDetailsHead = ZV_DETAILS_HEAD;
inline constexpr size_t kZvDetailsTail = ZV_DETAILS_TAIL;
inline constexpr size_t kZvDetailsMin = ZV_DETAILS_MIN;
inline constexpr size_t kZvDetailsMax = ZV_DETAILS_MAX;

// Detail segment (ring) offsets, and the ring's bounds: constants, never the
// minOff and maxOff that the segment holds.
inline constexpr size_t kZvRingHeadOffset = ZV_RING_HEAD;
inline constexpr size_t kZvRingTailOffset = ZV_RING_TAIL;
inline constexpr size_t kZvRingMinOffset = ZV_RING_MIN_OFF;
inline constexpr size_t kZvRingMaxOffset = ZV_RING_MAX_OFF;
inline constexpr size_t kZvRingArea = ZV_RING_AREA;
inline constexpr uint64_t kZvRingMin = ZV_RING_MIN;
inline constexpr uint64_t kZvRingMax = ZV_RING_MAX;
inline constexpr uint64_t kZvRingWrap = ZV_RING_WRAP;  // event type: continue at the start

// The agent's side of the same layout, as the C++ compiler lays it out.
static_assert(sizeof(_zv_tlv_type_struct) == kZvTlvHeaderSize);
static_assert(offsetof(_zv_tlv_type_struct, stime) == 32 && offsetof(_zv_tlv_type_struct, flags) == 40);
static_assert(sizeof(ControlBlockTLV) == 88 && offsetof(ControlBlockTLV, lastTlvDefrag) == 40);
static_assert(kZvControlOffset + sizeof(ControlBlockTLV) <= kZvBootTimeOffset);
static_assert(kZvTlvLastOffset + 16 == kZvTlvFirstOffset && kZvTlvGuardOffset == kZvTlvLastOffset + 8);
static_assert(kZvSocketsEntries + kZvSocketsPerRecord * kZvSocketEntrySize == ZV_SOCKETS_TABLE_LEN);
static_assert(kZvRingArea + kZvRingMax <= kZvDetailSegmentSize);
static_assert(kZvProcTail + kZvTailProcCount + 8 <= kZvProcMinLen);

// ---- Key of a process --------------------------------------------------------

// Which records zv_tlv_traverse_type matches: pid always, ppid when not 0,
// stime when not 0.
struct ZvTlvKey {
  int32_t pid = 0;
  int32_t ppid = 0;
  uint64_t stime = 0;
};

// ---- The record segment over a memory region -----------------------------------

class TlvSegment {
 public:
  TlvSegment() = default;

  // Views size bytes at base (8-byte aligned); the region stays the
  // caller's. Finds the LOOPTOP record: tlvLast when it names a well-formed
  // LOOPTOP record inside the region, else the first LOOPTOP record that a
  // walk from the first record meets, else the last aligned place a record
  // header fits (so every walk still ends inside the region). The segment is
  // not changed. False (nothing viewed) for a region too small for a layout.
  bool bind(void* base, size_t size);
  // Writes a fresh layout: guard, one EMPTY record from the first record to
  // a LOOPTOP record at the end, tlvLast, a zero control block, and the kind
  // word last. Rebinds.
  void lay_out();

  explicit operator bool() const { return base_ != nullptr; }
  unsigned char* base() const { return base_; }
  size_t size() const { return size_; }
  size_t first() const { return kZvTlvFirstOffset; }
  size_t last() const { return last_; }

  // The offset of p in the region, or SIZE_MAX when p is not inside it.
  size_t offset_of(const void* p) const;

  // Reads the header at off once into *out and checks the record: aligned,
  // between the first and the LOOPTOP record, the start value, a length that
  // fits before the LOOPTOP record (the LOOPTOP record itself: inside the
  // region) and the trailer. False when any check fails.
  bool header(size_t off, _zv_tlv_type_struct* out) const;
  bool valid(size_t off) const;
  // header() for a record kept from an earlier walk: also false unless it
  // still has type, the pid and stime of its process, and at least min_len
  // bytes of data (what the caller is about to touch).
  bool revalidate(size_t off, uint64_t type, int32_t pid, uint64_t stime, size_t min_len,
                  _zv_tlv_type_struct* out) const;

  // The record after off (0: the first record), or 0 at the end: after the
  // LOOPTOP record, after a type-0 record, or at an invalid record.
  size_t next(size_t off) const;
  // The same walk reading each header once: walk_first reads the first
  // record's header into *out; walk_next takes the header h that the walk
  // read at off (its length says where the next record starts) and reads
  // the next one into *out. 0 at the end, as next.
  //   for (size_t off = seg.walk_first(&h); off; off = seg.walk_next(off, h, &h)) ...
  size_t walk_first(_zv_tlv_type_struct* out) const;
  size_t walk_next(size_t off, const _zv_tlv_type_struct& h, _zv_tlv_type_struct* out) const;

  // The next record after start (0: from the first) of type whose header
  // matches key, and live when live_only; 0 at the end.
  size_t traverse_type(const ZvTlvKey& key, uint64_t type, size_t start, bool live_only) const;

  // Frees the record at off: a valid record of a type above 2 other than
  // DELETE and INIT has its type exchanged for DELETE (the agent's own while
  // it clears the live bit, so no writer allocates it meanwhile), then
  // EMPTY. False when nothing was changed.
  bool free_record(size_t off);
  // The same with the header h that the caller read at off (header() or a
  // walk) for this use: nothing is read again; the exchange of the type
  // read in h is what makes sure the record is still the one h describes.
  bool free_record(size_t off, const _zv_tlv_type_struct& h);

  // Copies n bytes (at most h.len) of the data of the record at off, whose
  // header h the caller read for this use, into dest (each byte read once).
  // False, nothing copied, when the data would not lie inside the region.
  bool copy_data(size_t off, const _zv_tlv_type_struct& h, void* dest, size_t n) const;

  // Merges every run of adjacent free records (EMPTY, and DELETE left by a
  // merge that never finished) into one EMPTY record. Each free record is
  // first claimed by exchanging EMPTY for DELETE; the run grows by storing
  // its new length, so the chain stays walkable after every store. When it
  // met a free record, writes now_us into lastTlvDefrag and answers true.
  bool defrag(uint64_t now_us);

  // Takes back what an agent that died left behind: DELETE records become
  // EMPTY, SOCKETS and FNAMES claims taken by an agent become collectable.
  // Answers the number of records changed. Only the running agent calls it.
  int recover();

  // Claims a SOCKETS or FNAMES record by exchanging the collectable claim
  // word for the agent's; false when the record is not valid, not of those
  // types, too short for the word, or the exchange failed. release_claim
  // puts the collectable value back (only over the agent's own).
  bool claim(size_t off);
  bool release_claim(size_t off);
  // The same with the header h that the caller read at off for this use
  // (nothing is read again; the exchange of the claim word decides). A
  // header read before a claim says nothing about the record after it: a
  // caller that claimed reads the header again before it relies on it.
  bool claim(size_t off, const _zv_tlv_type_struct& h);
  bool release_claim(size_t off, const _zv_tlv_type_struct& h);

  // Feature bits; features 256 and above read as false and change nothing.
  bool test_feature(int feature) const;
  void set_feature(int feature, bool on);
  ControlBlockTLV* control() const;
  uint64_t* harvest_slot() const;

  // A fixed word of the region (aligned, inside), read or written
  // atomically; the region layout's own fields only.
  uint64_t load_word(size_t off) const;
  void store_word(size_t off, uint64_t value) const;

 private:
  // The frame at off is well-formed when it ends at or before limit.
  bool _frame(size_t off, size_t limit, _zv_tlv_type_struct* out) const;
  void _seal(size_t run, uint64_t len);

  unsigned char* base_ = nullptr;
  size_t size_ = 0;
  size_t last_ = 0;
};

// ---- A detail ring over a memory region ------------------------------------------

// One event of a ring, with its data copied out of the segment: data holds
// len bytes and a terminating NUL, and stays valid until the next peek.
struct ZvDetailEvent {
  uint64_t type = 0;
  uint64_t len = 0;
  int32_t pid = 0;
  uint64_t offset = 0;  // the event's ring offset (tailOff when peeked)
  const unsigned char* data = nullptr;
};

class ZvDetailRing {
 public:
  enum Status {
    kEmpty,        // tailOff equals headOff
    kEvent,        // *out holds the event at the tail
    kCorrupt,      // the tail names no event (outside the ring, no start value, a
                   // wrap marker at the start): nothing changed; the reader logs it
                   // and drops what is pending (drop_all)
    kBoundsError,  // the event does not fit in the ring: logged, and the tail set
                   // to the head
  };

  // Views size bytes at base as a ring (size at least 48 + kZvRingMax);
  // false otherwise.
  bool bind(void* base, size_t size);
  // The creator's layout: headOff, tailOff and minOff 0, maxOff kZvRingMax,
  // then the kind word.
  void lay_out();
  explicit operator bool() const { return base_ != nullptr; }

  // The event at the tail, skipping one wrap marker (the tail moves to the
  // start). The head is read fresh (acquire) on every call.
  Status peek(ZvDetailEvent* out);
  // Moves the tail past the peeked event (release).
  void consume(const ZvDetailEvent& event);
  // Sets the tail to the head: everything pending is dropped.
  void drop_all();

  uint64_t head() const;
  uint64_t tail() const;

 private:
  unsigned char* base_ = nullptr;
  size_t size_ = 0;
  std::vector<unsigned char> copy_;
};

// ---- The segments of this process --------------------------------------------------

// The key of a segment id: 0xACD53100 | (id & 0xFF), id 0 meaning 82; the
// SQL detail segment (84) has the key 0xCBF76781.
key_t zv_os_ftok(int id);

// Attaches the segment of id, or with create makes it exclusively and
// attaches it. The segments at the agent's keys belong to root: an existing
// one is used only when IPC_STAT shows root (or the agent's own user) as its
// creator and owner, exactly size bytes and the mode the agent makes it with
// (0644 for the switch segment, 0666 for every other); any other is logged
// and, with create, removed and replaced by a new one (without create it is
// not used). A creation that loses the race to another creator examines that
// one's segment the same way. A new segment gets its kind word (1 for ids
// below 83, 3 for 83 to 85, 2 for 88, 1 otherwise) after the rest of its
// layout, which the caller writes: answers 2 so it knows. 1 for an existing
// segment, 0 on failure (logged; out is emptied first).
int zv_shm_open_size(int id, int create, ShmAttachment* out, size_t size);
inline int zv_shm_get_addr_size(int id, int create, size_t size, ShmAttachment* out) {
  return zv_shm_open_size(id, create, out, size);
}

// The record segment: attached (and with create, created and laid out) once
// for the life of the process; never removed. The switch segment beside it
// (the feature bits the library obeys, which only root writes) is attached,
// and with create made, with it; also by a later call with create. An existing segment whose kind
// word is still 0 while no other process has it attached (its creator died
// while laying it out) is laid out again. The boot time it holds (a time in
// the past, within a day of the kernel's) becomes the one start times are
// computed with (zv_os_keep_boot_time), so that the agent's agree with the
// library's. The address or null.
void* zv_tlv_init(int create);
// True when the record segment is attached.
int zv_shm_init(int create);
// The attached record segment's view (unbound without a segment).
TlvSegment& zv_tlv_segment();
void* zv_tlv_segment_get();

// The record functions over the attached segment, by address.
bool zv_tlv_valid(const _zv_tlv_type_struct* record);
_zv_tlv_type_struct* zv_tlv_next(const _zv_tlv_type_struct* record);
_zv_tlv_type_struct* zv_tlv_traverse_type(const ZvTlvKey& key, uint64_t type,
                                          const _zv_tlv_type_struct* start, bool live_only);
// A private copy of a valid record's header and data (48 + len bytes,
// malloc), or null; released by zv_tlv_delete.
_zv_tlv_type_struct* zv_tlv_copy(const _zv_tlv_type_struct* record);
// Ownership is decided by address: a record inside the attached segment is
// freed there (TlvSegment::free_record) and never released, whatever its
// header says; any other address is a private copy and is released.
void zv_tlv_delete(_zv_tlv_type_struct* record);
// Defragments the attached segment with the current time; false without a
// segment or when no free record was met.
bool zv_tlv_defrag();
// TlvSegment::recover over the attached segment; the running agent calls it
// once it owns the segment.
int zv_tlv_recover();

// The claims of SOCKETS and FNAMES records by the address of the claim word:
// false unless the word lies inside the attached segment, aligned.
bool zv_sock_writer_collector(uint32_t* word);
bool zv_filename_writer_collector(uint32_t* word);

// Address of lastAgentShmHarvestTime, or null without a segment.
uint64_t* zv_lastAgentShmHarvestTimeAddr();

// The control block's feature bits. A change goes to the switch segment as
// well, where the library reads it; zv_switch_test reads the switch
// segment's (false without one).
bool zv_testFeatureBit(int feature);
void zv_setFeatureBit(int feature, bool on);
bool zv_switch_test(int feature);
// Features 0 and 9: false, nothing changed. 1 to 4: the bit, true when the
// segment exists. 5 to 8 need their detail segment (5, 6: id 83; 7: id 85;
// 8: id 84), attached or created when enabling; true when the bit could be
// changed and the detail segment is attached. The agent's own wish is kept
// for zv_control_reassert.
bool zv_control_set_enabled(int feature, bool on);
bool zv_control_is_enabled(int feature);
// Writes the agent's wishes for features 1 to 8 into the control block
// again (anyone can write the bits), and its boot time into the segment's
// word (zv_os_boot_time); once per update cycle and when the agent takes the
// segment over.
void zv_control_reassert();
// Once per update cycle: whether the key of every segment the agent has
// attached (record, switch and detail segments) still names that segment.
// One that was removed (and perhaps replaced by somebody else's) is logged
// and replaced by a new one of the agent's, mapped at the same address, so
// every view of it stays valid; a new record segment holds a fresh layout,
// a new switch segment the agent's wishes (the removed one's bits are
// cleared first, for the programs still attached to it). Answers how many
// were replaced. Runs on the data collector thread (the record segment's
// walks run there too).
int zv_shm_check_keys();
// Copies the debug level into features 1 (bit 0) and 2 (bit 1).
void zv_shm_set_debug_features(int debug_level);
// The TSC-No-Good feature, as the start-up check found it.
void zv_shm_set_tsc_no_good(bool no_good);

bool zv_shm_flag_tsc_no_good();
bool zv_shm_flag_svc_verbose();
bool zv_shm_flag_lib_log();

// Attaches or creates detail segment detail (1 to 3) with id; true when
// attached. A new one gets the creator's ring layout.
bool zv_details_start(int detail, int id);
// The ring of an attached detail segment (1 to 3), or null.
ZvDetailRing* zv_detail_ring(int detail);

// Library version of PROC data of len bytes (0 when it is too short), and
// the address of its process tail.
unsigned zv_get_libver(const unsigned char* proc_data, size_t len);
const unsigned char* zv_adjust_uname(const unsigned char* proc_data);

// The calling thread's id, cached per thread; the refresh reads it again.
int zv_get_tid();
int zv_refresh_tid();

// Detaches every segment of this process (tests; the agent keeps them).
void zv_shm_detach_all();

#endif  // BRIVEX_PROC_SHM_SEGMENT_H
