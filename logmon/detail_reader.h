// The detail readers: one thread per detail log source (types 50 to 52:
// socket and file details, SQL, URL) drains the detail ring of the intercept
// library that serves its type and turns the events into events of a log
// upload file, published once a minute (or whenever the file is full, with
// StreamLogs).
//
//   pthread_create(&thread, nullptr, zv_log_details_thread, &g_log_config.sources[i]);
//   ...
//   stop_log_threads();   // the thread wakes at once, publishes the file in
//                         // progress and ends
//
// Every byte of a ring is written by processes of any user: an event is read
// once into a private copy (ZvDetailRing), texts are read within the event's
// own length (never past it, and so never past the ring) and escaped, and a
// ring that names no sound event is emptied (the tail set to the head);
// nothing in a ring can make the reader crash, stop waking or grow without
// bound. A text is kept whole: an event that fits no upload file (larger than
// MaxUploadSize once written) is dropped with a warning, never cut.
//
// Threads: a reader owns its upload file; the ring's tail is the only state
// it shares with the writers. It reads its source record, the configuration
// (EventPollingInterval, StreamLogs) and the stop flag.
#ifndef BRIVEX_LOGMON_DETAIL_READER_H
#define BRIVEX_LOGMON_DETAIL_READER_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "abi/shm_layout.h"

struct _LogUploadFile;
struct log_data;
struct ZvDetailEvent;
class ZvDetailRing;

// Event types of the rings (1, the wrap marker, is the ring's own); the
// layout of the events is the library's too (abi/shm_layout.h).
inline constexpr uint64_t kZvDetailText = ZV_EVENT_TEXT;
inline constexpr uint64_t kZvDetailText2 = ZV_EVENT_TEXT2;
inline constexpr uint64_t kZvDetailTransaction = ZV_EVENT_CLIENT;   // written with "0"
inline constexpr uint64_t kZvDetailTransaction2 = ZV_EVENT_SERVER;  // written with "2"
// The data of a transaction event before its text (event offsets 48 to 191).
inline constexpr size_t kZvDetailTransactionFixed = ZV_EVENT_TEXT_OFF;
// The most ring bytes one pass consumes before the reader looks at the clock
// and the stop flag again (a full ring's worth).
inline constexpr uint64_t kZvDetailPassBytes = 2097152;

// The detail segment (1 to 3) of a source type (50 to 52), or 0; and the id
// of a detail segment (83, 84, 85), or 0.
int zv_detail_segment_of(int type);
int zv_detail_segment_id(int detail);

// The line of a transaction event (type 4 or 5) as it goes into the upload
// file:
//   ["Login", "0", "PostgreSQL", 1700000000.000005, 1, 2, 3, "10.0.0.1:5432", "10.0.0.2:40000", "SELECT 1"]
// kinds and servers without a name give "", addresses are formatted by
// zv_sock_to_saddr, the text (whole, up to its NUL or the event's end) is escaped by
// zv_json_encode_string_value. False, with a log line, when the event is too
// short for the fixed fields ("detail event too short ...", warning) or the
// escaping fails ("json_encode_string_value failed", warning); the caller
// consumes the event without output. The time is written as "%ld.%06ld"
// would write it.
bool zv_detail_transaction_line(const ZvDetailEvent& event, std::string* line);

// What one read of a ring did.
struct ZvDetailReadResult {
  int consumed = 0;          // events consumed (written, filtered out or dropped)
  bool out_of_space = false;  // an event waits that the file has no room for
  bool more = false;          // the pass stopped at kZvDetailPassBytes with events pending
  int corrupt = 0;            // times the ring was emptied for a corrupt event
};

// Reads the events of ring into upload for source, as long as the ring holds
// events and the file has room, within kZvDetailPassBytes: text events
// (types 2, 3) as their text, transaction events (4, 5) as their line, each
// only when it passes the source's filter. An event that does not fit stops
// the read unconsumed (out_of_space); one that cannot fit even an empty
// section is dropped ("detail event of %llu bytes does not fit an upload
// file: dropped", warning). A tail that names no sound event ("tlv %p is not
// within range of segment %p or is not valid.", error), an event that
// overlaps the head, or an unknown type ("Unknown event type in shared
// memory: %x tlv: %p", error) empties the ring and ends the read.
ZvDetailReadResult read_events_from_shm(ZvDetailRing* ring, _LogUploadFile* upload,
                                        log_data* source);

// The loop of one detail thread, a pass at a time, with the wall clock
// passed in so that tests step through minutes.
class ZvDetailReader {
 public:
  // ring null: the ring of the source's detail segment, attached (or
  // created) by zv_details_start on the first pass that finds it missing;
  // when that fails ("detail segment %d (id %d) is not available: ...",
  // warning, logged once), again a minute later.
  ZvDetailReader(log_data* source, ZvDetailRing* ring);
  ~ZvDetailReader();
  ZvDetailReader(const ZvDetailReader&) = delete;
  ZvDetailReader& operator=(const ZvDetailReader&) = delete;

  // One pass at now (seconds since 1970): opens an upload file when there is
  // none ("Couldn't create upload file for shm detail data thread",
  // "Couldn't set log for shm detail data thread"), reads the ring, and when
  // the file is full or the minute has ended publishes it (with StreamLogs,
  // or when none was published in this minute) or destroys it. Answers the
  // milliseconds to wait before the next pass (0: at once).
  int run_once(time_t now);
  // At stop: reads what the ring holds into the file in progress (as far as
  // it fits), then publishes the file when it holds events, else destroys it.
  void finish();

  _LogUploadFile* file() const { return file_; }
  int published_in_minute() const { return published_; }
  uint64_t corrupt() const { return corrupt_; }

 private:
  bool _ring(time_t now);
  bool _open_file();

  log_data* source_;
  ZvDetailRing* ring_;
  _LogUploadFile* file_ = nullptr;
  time_t minute_end_ = 0;
  int published_ = 0;
  time_t next_attach_ = 0;
  bool attach_logged_ = false;
  uint64_t corrupt_ = 0;
};

// The reader thread; arg is the source's log_data record, which must stay in
// place until the thread is joined. Ends at once after "Bad arguments to
// zv_log_details_thread" (null arg) or "shm detail data collection off"
// (EventPollingInterval 0); otherwise passes every EventPollingInterval
// milliseconds until the stop flag, which wakes it at once; then
// ZvDetailReader::finish. Returns null.
void* zv_log_details_thread(void* arg);

#endif  // BRIVEX_LOGMON_DETAIL_READER_H
