// What the segment report says of a freshly laid out record segment, from
// its first record to the type counts: the fixture of the report's tests.
#ifndef BRIVEX_PROC_SHM_FRESH_REPORT_H
#define BRIVEX_PROC_SHM_FRESH_REPORT_H

inline constexpr char kFreshSegmentRecords[] =
    "\ttlv EMPTY    (0x1018/1010/4112)\tlen: 10481528 / 10481584\n"
    "\t\tpid: 0 ppid: 0 stime: 0 proc_off: 0x0\n"
    "\t\tstartVal: CAFEBABECAFEBABE endVal : DEADBEEFDEADBEEF\n"
    "\ttlv LOOPTOP  (0x9fffc8/9fffc0/10485696)\tlen: 0 / 10481640\n"
    "\t\tpid: 0 ppid: 0 stime: 0 proc_off: 0x0\n"
    "\t\tstartVal: CAFEBABECAFEBABE endVal : DEADBEEFDEADBEEF\n"
    "TLV Count:  0\n"
    "\n"
    "File Stats: name count 0, total name length 0, len/name 0\n"
    "tlvLast:  0x9fffc8\n"
    "Total Count:  10481688\n"
    "Total Length: 10481632\n"
    "\n"
    "Count[1] (EMPTY   ) 1\tSize 10481584\n"
    "Count[2] (LOOPTOP ) 1\tSize 56\n"
    "\n";

#endif  // BRIVEX_PROC_SHM_FRESH_REPORT_H
