/* The System V shared-memory segments that the intercept library and the
 * agent share, byte for byte: the record segment (typed records, each framed
 * by a header and a trailer) and the detail segments (ring buffers of
 * events). This header is the one definition of that layout; the library
 * (plain C, intercept/) and the agent (C++, proc/) both include it, and the
 * assertions below hold it to itself in both languages.
 *
 * All integers are little-endian (x86-64); offsets are in bytes. Offsets of
 * record fields count from the start of the record's data (48 bytes after
 * the record), those of the process tail from the tail (PROC data + 344).
 *
 * Plain C: macros and C structs only, nothing of the C++ runtime. */
#ifndef BRIVEX_ABI_SHM_LAYOUT_H
#define BRIVEX_ABI_SHM_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZV_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
#define ZV_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif

/* ---- Segments ------------------------------------------------------------ */

/* The key of segment id is ZV_SHM_KEY_BASE | (id & 0xFF) (id 0 means 82),
 * except the SQL detail segment's. */
#define ZV_SHM_KEY_BASE 0xACD53100u
#define ZV_SHM_DEFAULT_ID 82
#define ZV_SHM_RECORD_ID 88             /* the record segment */
#define ZV_SHM_DETAIL_SOCKET_FILE_ID 83 /* detail segment 1 */
#define ZV_SHM_DETAIL_SQL_ID 84         /* detail segment 2 */
#define ZV_SHM_DETAIL_URL_ID 85         /* detail segment 3 */
#define ZV_SHM_DETAIL_SQL_KEY 0xCBF76781u
#define ZV_SHM_RECORD_KEY (ZV_SHM_KEY_BASE | ZV_SHM_RECORD_ID)
#define ZV_SHM_DETAIL_SOCKET_FILE_KEY (ZV_SHM_KEY_BASE | ZV_SHM_DETAIL_SOCKET_FILE_ID)
#define ZV_SHM_DETAIL_URL_KEY (ZV_SHM_KEY_BASE | ZV_SHM_DETAIL_URL_ID)
#define ZV_SHM_RECORD_SIZE 10485760u /* 0xA00000 */
#define ZV_SHM_DETAIL_SIZE 2097152u  /* 0x200000 */

/* The kind word, the first 8 bytes, written by a segment's creator. */
#define ZV_SHM_KIND_OTHER 1u
#define ZV_SHM_KIND_RECORD 2u
#define ZV_SHM_KIND_DETAIL 3u

/* Who may write what. Every segment at these keys is root's: made by the
 * agent with exactly its size and mode. The record and detail segments are
 * written by the programs of every user (mode 0666), so nothing in them
 * steers the library: the switches that make the library capture texts (URL
 * and SQL lines, socket and file details) and the other feature bits it obeys
 * are in the switch segment, which only root writes (mode 0644; the library
 * attaches it read-only). The library uses a segment only when IPC_STAT
 * shows root as its creator and owner, its size and its mode; the agent
 * removes any other segment at one of its keys and makes its own. */
#define ZV_SHM_SHARED_MODE 0666 /* record and detail segments */
#define ZV_SHM_SWITCH_ID 86
#define ZV_SHM_SWITCH_KEY (ZV_SHM_KEY_BASE | ZV_SHM_SWITCH_ID)
#define ZV_SHM_SWITCH_SIZE 64u
#define ZV_SHM_SWITCH_MODE 0644
/* The switch segment: kind ZV_SHM_KIND_OTHER at 0, then the feature bits in
 * four 64-bit words as the control block's (feature n: bit n % 64 of word
 * n / 64), written only by the agent. */
#define ZV_SWITCH_BITS 8

/* ---- The record segment ----------------------------------------------------- */

#define ZV_SHM_CONTROL_OFF 8      /* ControlBlockTLV */
#define ZV_SHM_TLV_LAST_OFF 4104  /* offset of the LOOPTOP record */
#define ZV_SHM_GUARD_OFF 4112     /* ZV_TLV_END_VAL */
#define ZV_SHM_TLV_FIRST_OFF 4120 /* the first record */

/* Bytes 96 to 4103 are the library's own; the agent's reports do not show
 * them.
 * - ZV_SHM_LIB_DROPS + 8 x ring (1 socket/file, 2 SQL, 3 URL): events the
 *   library dropped from that detail ring.
 * - ZV_SHM_LIB_BOOT_TIME: the boot time (seconds since 1970) that every start
 *   time in the segment is computed with. The first reader of /proc/stat
 *   stores it when the word is 0; the running agent keeps it there, so that
 *   the library's start times and the agent's always agree.
 * - ZV_SHM_LIB_THREAD_SLOTS: ZV_SHM_LIB_THREAD_SLOT_COUNT words, slot
 *   pid % count holding (pid << 32) | (offset / 8) of the THREAD record of
 *   that process's main thread: a new program image (after exec) takes that
 *   record over instead of writing another one for the same thread. */
#define ZV_SHM_LIB_AREA_OFF 96
#define ZV_SHM_LIB_DROPS 96
#define ZV_SHM_LIB_BOOT_TIME 128
#define ZV_SHM_LIB_THREAD_SLOTS 256
#define ZV_SHM_LIB_THREAD_SLOT_COUNT 480
#define ZV_SHM_LIB_AREA_END ZV_SHM_TLV_LAST_OFF

/* ---- Records ---------------------------------------------------------------- */

#define ZV_TLV_START_VAL 0xCAFEBABECAFEBABEull
#define ZV_TLV_END_VAL 0xDEADBEEFDEADBEEFull
#define ZV_TLV_HEADER_SIZE 48
#define ZV_TLV_FRAME_SIZE 56 /* header and trailer */
#define ZV_TLV_FLAG_LIVE 1u  /* record flags bit 0 */

/* Record types (names in the dump's tlvTypeStr). */
enum ZvTlvType {
  ZV_TLV_END = 0,
  ZV_TLV_EMPTY = 1,   /* free space */
  ZV_TLV_LOOPTOP = 2, /* the last record, length 0 */
  ZV_TLV_DETAILS = 3,
  ZV_TLV_DELETE = 4,  /* a free record the agent claimed while merging */
  ZV_TLV_FNAMES = 5,
  ZV_TLV_INIT = 6,    /* a record its writer is still filling */
  ZV_TLV_SOCKETS = 7,
  ZV_TLV_PROC = 8,
  ZV_TLV_THREAD = 9,
  ZV_TLV_EXTRA = 99
};

/* The 48-byte record header; len bytes of data follow, then the 8-byte
 * trailer ZV_TLV_END_VAL. */
struct _zv_tlv_type_struct {
  uint64_t startVal;
  uint64_t type;
  uint64_t len;
  int32_t pid;
  int32_t ppid;
  uint64_t stime; /* start time of the process, microseconds since 1601 */
  uint32_t flags; /* bit 0: live */
  uint32_t proc_off; /* the library's: its PROC record's offset / 8, shifted left by 8 */
};
ZV_LAYOUT_ASSERT(sizeof(struct _zv_tlv_type_struct) == ZV_TLV_HEADER_SIZE, "record header");
ZV_LAYOUT_ASSERT(offsetof(struct _zv_tlv_type_struct, type) == 8, "header type");
ZV_LAYOUT_ASSERT(offsetof(struct _zv_tlv_type_struct, len) == 16, "header len");
ZV_LAYOUT_ASSERT(offsetof(struct _zv_tlv_type_struct, pid) == 24, "header pid");
ZV_LAYOUT_ASSERT(offsetof(struct _zv_tlv_type_struct, ppid) == 28, "header ppid");
ZV_LAYOUT_ASSERT(offsetof(struct _zv_tlv_type_struct, stime) == 32, "header stime");
ZV_LAYOUT_ASSERT(offsetof(struct _zv_tlv_type_struct, flags) == 40, "header flags");
ZV_LAYOUT_ASSERT(offsetof(struct _zv_tlv_type_struct, proc_off) == 44, "header proc_off");

/* The control block at segment offset 8. */
struct ControlBlockTLV {
  uint64_t control_bits[4]; /* feature n: bit n % 64 of word n / 64 (agent) */
  uint64_t lastAgentShmHarvestTime; /* agent: monotonic µs of its latest snapshot */
  uint64_t lastTlvDefrag;   /* agent: µs since 1601 of the latest merge that found free records */
  uint64_t tlvFailCount;    /* library: allocations that found no room */
  uint64_t tlvFailTime;     /* library: µs since 1601 of the latest */
  uint64_t tlvFailLen;      /* library: the length it asked for */
  uint64_t tlvCreateCount;  /* library: records made */
  uint64_t procCreateCount; /* library: PROC records made */
};
ZV_LAYOUT_ASSERT(sizeof(struct ControlBlockTLV) == 88, "control block");
ZV_LAYOUT_ASSERT(offsetof(struct ControlBlockTLV, lastAgentShmHarvestTime) == 32, "harvest time");
ZV_LAYOUT_ASSERT(offsetof(struct ControlBlockTLV, tlvFailCount) == 48, "fail count");
ZV_LAYOUT_ASSERT(offsetof(struct ControlBlockTLV, procCreateCount) == 80, "proc create count");
ZV_LAYOUT_ASSERT(ZV_SHM_CONTROL_OFF + sizeof(struct ControlBlockTLV) == ZV_SHM_LIB_AREA_OFF, "control block end");
ZV_LAYOUT_ASSERT(ZV_SHM_LIB_THREAD_SLOTS + 8 * ZV_SHM_LIB_THREAD_SLOT_COUNT <= ZV_SHM_LIB_AREA_END,
                 "thread slots inside the library's area");
ZV_LAYOUT_ASSERT(ZV_SHM_LIB_BOOT_TIME + 8 <= ZV_SHM_LIB_THREAD_SLOTS, "boot time word");
ZV_LAYOUT_ASSERT(ZV_SHM_LIB_DROPS + 8 * 4 <= ZV_SHM_LIB_BOOT_TIME, "drop counts");
ZV_LAYOUT_ASSERT(ZV_SWITCH_BITS + 32 <= ZV_SHM_SWITCH_SIZE, "switch bits inside their segment");

/* Feature bits of the control block (names as the dump prints them). */
enum controlFeatureType {
  ZV_CF_UNKNOWN = 0,
  ZV_CF_SVC_VERBOSE = 1,
  ZV_CF_LIB_VERBOSE = 2,
  ZV_CF_FILE_IGNORE = 3,
  ZV_CF_TSC_NO_GOOD = 4,
  ZV_CF_SOCK_DETAIL = 5,
  ZV_CF_FILE_DETAIL = 6,
  ZV_CF_URL_LOG = 7,
  ZV_CF_SQL_LOG = 8,
  ZV_CF_MAX = 9
};

/* ---- PROC data (TrackProcess) ------------------------------------------------ */

#define ZV_PROC_FLAGS 0 /* bit 4: 32-bit; bit 5: Snapshot; bits 7-14: library version - 110 */
#define ZV_PROC_PID 8
#define ZV_PROC_PPID 12
#define ZV_PROC_START 16 /* µs since 1601 */
#define ZV_PROC_NAME 24
#define ZV_PROC_NAME_SIZE 264
#define ZV_PROC_TRANSACTIONS 288
#define ZV_PROC_TIO_READ 296
#define ZV_PROC_TIO_WRITE 304
#define ZV_PROC_SEND_NUM 312
#define ZV_PROC_RECV_NUM 320
#define ZV_PROC_FIO_READ 328
#define ZV_PROC_FIO_WRITE 336
#define ZV_PROC_TAIL 344
/* The process tail ("TLV-Unames"), from ZV_PROC_TAIL. */
#define ZV_TAIL_EXIT_TIME 8 /* µs since 1601, 0 while the process runs */
#define ZV_TAIL_USER_TIME 16
#define ZV_TAIL_SYS_TIME 24
#define ZV_TAIL_WORKING_SET 32 /* pages */
#define ZV_TAIL_MAJOR_FAULTS 40
#define ZV_TAIL_MINOR_FAULTS 48
#define ZV_TAIL_UID 64
#define ZV_TAIL_LIB_VER 72
#define ZV_TAIL_PROC_COUNT 80
#define ZV_TAIL_UNAME 136
#define ZV_TAIL_UNAME_SIZE 128
#define ZV_TAIL_CMDLINE 264 /* NUL-terminated, to the end of the data */
/* The smallest PROC data that holds every fixed field (an empty command
 * line still needs its terminator). */
#define ZV_PROC_MIN_LEN (ZV_PROC_TAIL + ZV_TAIL_CMDLINE + 1)
ZV_LAYOUT_ASSERT(ZV_PROC_NAME + ZV_PROC_NAME_SIZE == ZV_PROC_TRANSACTIONS, "process name");
ZV_LAYOUT_ASSERT(ZV_TAIL_UNAME + ZV_TAIL_UNAME_SIZE == ZV_TAIL_CMDLINE, "uname");

/* ---- THREAD data (Tracks) ---------------------------------------------------- */

#define ZV_THREAD_TID 0
#define ZV_THREAD_FLAGS 8
#define ZV_THREAD_PID 16
#define ZV_THREAD_CREATE_TIME 32 /* the thread's start, wall µs since 1601 */
#define ZV_THREAD_MIN_LEN (ZV_THREAD_CREATE_TIME + 8)

/* ---- Claim word of SOCKETS and FNAMES records ------------------------------ */

#define ZV_CLAIM_WORD 4
#define ZV_CLAIM_COLLECTABLE 0x4FEED000u /* the agent may take the record */
#define ZV_CLAIM_TAKEN 0xFEF1F0F8u       /* the agent holds it */
#define ZV_CLAIM_LIBRARY 0x4FEED0A1u     /* the library holds it while it adds an entry */

/* ---- SOCKETS data (TrackSocketExtended_t) ------------------------------------ */

#define ZV_SOCKETS_COUNT 8 /* entry count word */
#define ZV_SOCKETS_ENTRIES 16
#define ZV_SOCKET_ENTRY_SIZE 256
#define ZV_SOCKETS_PER_RECORD 100
#define ZV_SOCKETS_TABLE_LEN (ZV_SOCKETS_ENTRIES + ZV_SOCKETS_PER_RECORD * ZV_SOCKET_ENTRY_SIZE)
/* Entry fields. */
#define ZV_SOCK_FD 0 /* -1: a free entry */
#define ZV_SOCK_FLAGS 4
#define ZV_SOCK_READ 8
#define ZV_SOCK_WRITE 16
#define ZV_SOCK_TID 24
#define ZV_SOCK_SOURCE 32
#define ZV_SOCK_PEER 116
#define ZV_SOCK_OPEN_TIME 200  /* seconds and microseconds since 1970, 8 bytes each */
#define ZV_SOCK_CLOSE_TIME 216
#define ZV_SOCK_RESP_TIME 240
#define ZV_SOCK_RESP_COUNT 248
/* Socket flags. */
#define ZV_SF_TCP 1u
#define ZV_SF_UDP 2u
#define ZV_SF_OPEN (1u << 4)
#define ZV_SF_CLOSED (2u << 4)
#define ZV_SF_STATE (3u << 4)
#define ZV_SF_CLIENT (1u << 12)
#define ZV_SF_SERVER (2u << 12)
#define ZV_SF_CONNECT (1u << 14)
#define ZV_SF_ACCEPT (2u << 14)
#define ZV_SF_UNIX (1u << 19) /* the source text holds the inode number */
/* SockAddr (84 bytes). */
#define ZV_SOCKADDR_SIZE 84
#define ZV_SOCKADDR_PORT 2 /* network byte order */
#define ZV_SOCKADDR_V4 4
#define ZV_SOCKADDR_V6 8
#define ZV_SOCKADDR_TEXT_INLINE 4 /* family ZV_FAMILY_TEXT */
#define ZV_SOCKADDR_TEXT_INLINE_MAX 49
#define ZV_SOCKADDR_TEXT 32 /* a preformatted text when its first byte is not NUL */
#define ZV_FAMILY_IPV4 2
#define ZV_FAMILY_IPV6 26
#define ZV_FAMILY_TEXT 0xDEAD
ZV_LAYOUT_ASSERT(ZV_SOCK_SOURCE + ZV_SOCKADDR_SIZE == ZV_SOCK_PEER, "socket source address");
ZV_LAYOUT_ASSERT(ZV_SOCK_PEER + ZV_SOCKADDR_SIZE == ZV_SOCK_OPEN_TIME, "socket peer address");
ZV_LAYOUT_ASSERT(ZV_SOCK_RESP_COUNT + 8 == ZV_SOCKET_ENTRY_SIZE, "socket entry");

/* ---- FNAMES data (TrackFilesExtended_t) -------------------------------------- */

#define ZV_FNAMES_COUNT 8     /* maximum entry count */
#define ZV_FNAMES_NAME_SIZE 16 /* name bytes per entry */
#define ZV_FNAMES_ENTRIES 24
#define ZV_FILE_ENTRY_HEADER 16 /* FileEntryHdr: id, value word; the name follows */
#define ZV_FILE_ENTRY_FREE (~0ull) /* the id of a free entry */
#define ZV_FILE_ACCESS_BYTE 8
#define ZV_FILE_STATE_BYTE 10
/* Access bits. */
#define ZV_FA_WRITE 0x01
#define ZV_FA_RDWR 0x02
#define ZV_FA_NONBLOCK 0x04
#define ZV_FA_APPEND 0x08
#define ZV_FA_SYNC 0x10
#define ZV_FA_CREATE 0x20
#define ZV_FA_TRUNC 0x40
/* State bits. */
#define ZV_FS_READ 0x01
#define ZV_FS_WRITTEN 0x02
#define ZV_FS_CLOSED 0x04
#define ZV_FS_OPENED 0x08
#define ZV_FS_RENAME_OLD 0x10
#define ZV_FS_RENAME_NEW 0x20

/* ---- DETAILS data (type 3) --------------------------------------------------- */

#define ZV_DETAILS_HEAD 8
#define ZV_DETAILS_TAIL 16
#define ZV_DETAILS_MIN 24
#define ZV_DETAILS_MAX 32

/* ---- Detail segments (rings) ------------------------------------------------- */

/* The library's: the writer adding an event, (CLOCK_MONOTONIC ms & 0xFFFFFFFF)
 * << 32 | pid; a word held far longer than an event takes to write is a dead
 * writer's, and the next writer takes it over. */
#define ZV_RING_WRITER 8
#define ZV_RING_HEAD 16  /* where the writer puts the next event */
#define ZV_RING_TAIL 24  /* the next event for the reader */
#define ZV_RING_MIN_OFF 32
#define ZV_RING_MAX_OFF 40
#define ZV_RING_AREA 48 /* an event at ring offset o starts at 48 + o */
#define ZV_RING_MIN 0ull
#define ZV_RING_MAX 0x1FFFA0ull /* the creator's maxOff */
#define ZV_RING_WRAP 1          /* event type: continue at the start */
ZV_LAYOUT_ASSERT(ZV_RING_AREA + ZV_RING_MAX <= ZV_SHM_DETAIL_SIZE, "ring inside its segment");

/* Event types (1, ZV_RING_WRAP, is the ring's own). */
#define ZV_EVENT_TEXT 2
#define ZV_EVENT_TEXT2 3
#define ZV_EVENT_CLIENT 4 /* a transaction seen by the client side of a connection */
#define ZV_EVENT_SERVER 5 /* seen by the server side */
/* Transaction event data (types 4 and 5). */
#define ZV_EVENT_FIRST 0  /* 4 bytes: the status code, the message type, ... */
#define ZV_EVENT_SECOND 4 /* 4 bytes: the bytes of the message */
#define ZV_EVENT_KIND 8   /* 1 byte, below */
#define ZV_EVENT_SERVER_KIND 9 /* 1 byte, below */
#define ZV_EVENT_THIRD 12 /* 4 bytes: the response time */
#define ZV_EVENT_SECONDS 16 /* 8 bytes each: the time, since 1970 */
#define ZV_EVENT_MICROSECONDS 24
#define ZV_EVENT_FROM 32 /* the address forms, 56 bytes each: a SockAddr's first 56 */
#define ZV_EVENT_TO 88
#define ZV_EVENT_ADDRESS_FORM 56
#define ZV_EVENT_TEXT_OFF 144 /* the NUL-terminated text, to the end of the data */
#define ZV_EVENT_KIND_DATA 3
#define ZV_EVENT_KIND_LOGIN 4
#define ZV_EVENT_KIND_CONNECT 5
#define ZV_EVENT_KIND_COMPLETION 6
#define ZV_EVENT_SERVER_POSTGRES 1
ZV_LAYOUT_ASSERT(ZV_EVENT_FROM + ZV_EVENT_ADDRESS_FORM == ZV_EVENT_TO, "event addresses");
ZV_LAYOUT_ASSERT(ZV_EVENT_TO + ZV_EVENT_ADDRESS_FORM == ZV_EVENT_TEXT_OFF, "event text");
ZV_LAYOUT_ASSERT(ZV_EVENT_ADDRESS_FORM <= ZV_SOCKADDR_SIZE, "address form");

#endif /* BRIVEX_ABI_SHM_LAYOUT_H */
