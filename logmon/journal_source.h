// The text of a JOURNAL log source: which journal to read and which of its
// entries, in the words journalctl takes on its command line. Blanks
// separate the words; an empty text (or one that only names a directory)
// takes every entry.
//
//   FIELD=VALUE        entries whose FIELD is VALUE exactly (_SYSTEMD_UNIT=nginx.service,
//                      SYSLOG_IDENTIFIER=sshd, _PID=1). Field names are upper-case letters,
//                      digits and "_", not beginning with a digit, at most 64 characters.
//                      Matches of one field are alternatives; of different fields, all
//                      must hold.
//   +                  or: the matches before it, or those after it (journalctl's "+")
//   PRIORITY=A..B      a range of priorities (numbers 0 to 7 or the names emerg, alert,
//                      crit, err, warning, notice, info, debug; A.. and ..B leave an end
//                      open); PRIORITY=err is the one priority
//   -p X, --priority=X priorities 0 to X, or the range X = A..B, over every match above
//                      (journalctl -p); the last one given counts
//   -t ID, --identifier=ID   SYSLOG_IDENTIFIER=ID over every match above (journalctl -t);
//                      several are alternatives
//   -u UNIT, --unit=UNIT     the unit's own entries, its coredumps, and what systemd and
//                      root's daemons say about it, as journalctl -u (".service" is added to
//                      a name without a unit type); several are alternatives
//   -D DIR, --directory=DIR  read the journal files in DIR (an absolute path) and its
//                      machine-id folders instead of the system journal
//
//   JournalSource s;
//   std::string why;
//   if (!zv_log_journal_parse_source("_SYSTEMD_UNIT=a.service + -p 0..3", &s, &why)) ...
//
// Values cannot hold blanks (no quoting); the log source's filter matches
// message texts.
#ifndef BRIVEX_LOGMON_JOURNAL_SOURCE_H
#define BRIVEX_LOGMON_JOURNAL_SOURCE_H

#include <string>
#include <vector>

// The matches of a source as the journal takes them: every clause must
// hold; a clause holds when one of its groups does; a group holds when,
// for each field it names, the entry has one of the group's values of that
// field. Each match is "FIELD=VALUE".
struct JournalSource {
  using Group = std::vector<std::string>;
  using Clause = std::vector<Group>;
  std::string directory;        // -D; empty: the system journal
  std::vector<Clause> clauses;  // empty: every entry
};

// Parses text into *out. False, with the reason in *why (the offending
// word quoted), for a word that is none of the forms above, an empty side
// of "+", a bad priority or a directory that is not absolute or given twice.
bool zv_log_journal_parse_source(const char* text, JournalSource* out, std::string* why);

#endif  // BRIVEX_LOGMON_JOURNAL_SOURCE_H
