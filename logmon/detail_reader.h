// The detail readers: one thread per detail log source (types 50 to 52:
// socket and file details, SQL, URL), started by start_log_threads with the
// source's record. Until the rings of the intercept library are read here,
// a reader only waits for the stop flag.
#ifndef BRIVEX_LOGMON_DETAIL_READER_H
#define BRIVEX_LOGMON_DETAIL_READER_H

// The reader thread; arg is the source's log_data record (unused for now).
// Wakes at once when the stop flag is raised and returns null.
void* zv_log_details_thread(void* arg);

#endif  // BRIVEX_LOGMON_DETAIL_READER_H
