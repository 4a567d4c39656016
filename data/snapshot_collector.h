// Turning the operating-system layer and the polled-data results into
// snapshot records, once per collection period.
//
//   SystemSnapshot snapshot;
//   zv_system_snapshot_collect(snapshot);            // host values of now
//   snapshot.report(out, DATAFILE_FORMAT_NEW, zv_config.jvl);
//
// The operations keep no state of their own (the harvest mark lives in the
// shared-memory segment). zv_system_snapshot_collect and zv_pd_and_jmx_collect
// run on the data collector thread; zv_outputNetworkDataForSystemFile wherever
// a system information file is written.
#ifndef BRIVEX_DATA_SNAPSHOT_COLLECTOR_H
#define BRIVEX_DATA_SNAPSHOT_COLLECTOR_H

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "output/json_out.h"
#include "output/snapshots.h"

// Fills an empty snapshot from the system metric operations, in a fixed
// order: identity, disks and disk I/O, processors, process summary, queue
// depth, memory and swap, network devices (only interfaces with an address),
// time, uptime, and last the harvest mark, which gives
// collection_duration_us (0 for the first sample, without a segment, and
// when the mark found in the slot lies ahead of now).
void zv_system_snapshot_collect(SystemSnapshot& snapshot);

// Appends every finished polled-data result to polled and every JMX result
// to jmx, in result order, taking them from the scheduler (which then no
// longer holds them). Both stay as they are while there are no results.
void zv_pd_and_jmx_collect(std::vector<PolledDataSnapshot>& polled, std::vector<JmxSnapshot>& jmx);

// One polled-data result as a record: collect_time is start in UTC as
// "%04d:%02d:%02d:%02d:%02d:%02d:%06ld" (microseconds of start).
void zv_snapshot_add_polled(std::vector<PolledDataSnapshot>& polled, const char* name,
                            const char* value, int32_t code, uint64_t groupid,
                            const struct timeval& start);

// One JMX result as a record: millis_since_1970 from start, the 32-bit error
// code widened with its sign.
void zv_snapshot_add_jmx(std::vector<JmxSnapshot>& jmx, const char* name, uint64_t groupid,
                         int64_t pid, const char* vm_name, int32_t code, const char* value,
                         const struct timeval& start);

// Writes the member "NetworkDevice" (an array of one object per interface
// that has an address) into the object open in file; nothing at all when
// there are no interfaces.
void zv_outputNetworkDataForSystemFile(_jsonOutFile* file);

// Where the harvest mark lives: the address of the 64-bit slot in the
// shared-memory segment, or null without a segment. Installed by the owner
// of the segment; without a source there is no segment.
using ZvHarvestSlotFn = uint64_t* (*)();
void zv_snapshot_set_harvest_slot_source(ZvHarvestSlotFn source);

#endif  // BRIVEX_DATA_SNAPSHOT_COLLECTOR_H
