// The text report of the record segment for support staff (-x shmem and
// shmem.txt of the diagnostic bundle): the control block, every record with
// its header and a decoded view of its data, totals per type and per process
// id, and a hexadecimal dump of the segment. It only reads the segment; every
// field it decodes is read within the record's data and the segment's
// bounds, so a damaged segment gives a damaged report, never a crash.
#ifndef BRIVEX_PROC_SHM_DUMP_H
#define BRIVEX_PROC_SHM_DUMP_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "proc/shm_segment.h"

// Writes the whole report of the attached record segment to stream; callers
// pass no arguments (argc 0).
void zv_shmem_dump(FILE* stream, int argc, char** argv);

// The report of segment (null or unbound: "Extended shared memory segment
// not present"), with the time text given (the report's first line).
void zv_shmem_dump_segment(FILE* stream, const TlvSegment* segment, const char* timestamp,
                           int argc, char** argv);

// The control block, the records and the totals (brief: the records'
// counts only).
void zv_shm_dump_tlv_details(FILE* stream, const TlvSegment* segment, bool brief);
void zv_shm_dump_control(FILE* stream, const ControlBlockTLV* control);
// The lines of features 0 to 9 from the first word of feature bits.
void zv_shm_dump_control_decode(FILE* stream, uint64_t bits, bool verbose);
// zv_raw_dump of the segment from offset 0 for its size, or from argv[2] for
// argv[3] bytes (decimal), cut to the segment; nothing without a segment.
void zv_shm_dump_mem(FILE* stream, int argc, char** argv, const TlvSegment* segment);

// The 8-character name of a record type; "UNKNOWN " above 9.
const char* zv_tlv_type_string(uint64_t type);
// The text of an 84-byte socket address: its preformatted text when set,
// else dotted IPv4 (family 2), IPv6 text (26), the stored text (0xDEAD),
// else "".
std::string zv_ipaddr_fill(const unsigned char* address);

#endif  // BRIVEX_PROC_SHM_DUMP_H
