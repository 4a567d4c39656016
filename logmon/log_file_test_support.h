// Reading log upload files back in tests: every event of a published file,
// through Python's strict JSON parser.
#ifndef BRIVEX_LOGMON_LOG_FILE_TEST_SUPPORT_H
#define BRIVEX_LOGMON_LOG_FILE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "output/data_directory.h"
#include "output/json_test_support.h"

namespace log_file_test {

// The agent's configuration as the tests of log threads start from: upload
// files go to data_dir (a disk budget that allows them), KeepLogFilesCurrent
// and StreamLogs off, MaxUploadSize 1 MiB; the data directory's state reset.
inline void UseDataDir(const std::string& data_dir) {
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", data_dir.c_str());
  zv_config.disk_space_prune_old = true;
  zv_config.disk_space_mb = 50;
  zv_config.disk_space_time_hours = 72;
  zv_config.keep_log_files_current = false;
  zv_config.stream_logs = false;
  zv_config.max_upload_size = 1048576;
  zv_data_directory_reset();
}

// One event of a published file: its section's log id, its name and text,
// and its time (Unix seconds).
struct Event {
  std::string log;
  std::string name;
  std::string text;
  uint64_t time = 0;
};

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The events of the documents at paths, in order, all read by one run of
// Python's json module in strict mode (UTF-8, no constants, exactly one
// document per file); a document it refuses fails the test.
inline std::vector<Event> StrictEvents(const std::vector<std::string>& paths) {
  std::vector<Event> events;
  if (paths.empty()) return events;
  const char* python = json_test::Python();
  if (python == nullptr) {
    ADD_FAILURE() << "python3 is needed to read the upload files";
    return events;
  }
  std::string command =
      std::string(python) +
      " -c 'import json,sys\n"
      "def bad(c): raise ValueError(\"constant \" + c)\n"
      "for p in sys.argv[1:]:\n"
      "  d = json.loads(open(p, \"rb\").read().decode(\"utf-8\"), parse_constant=bad)\n"
      "  assert d[\"Version\"] == \"1.0\"\n"
      "  for m in d[\"Messages\"]:\n"
      "    for e in m[\"Events\"]:\n"
      "      assert len(e) == 3 and int(e[2]) > 0\n"
      "      print(m[\"Log\"], int(e[2]), e[1].encode().hex(), e[0].encode().hex())'";
  for (const std::string& path : paths) command += " '" + path + "'";
  command += " 2>&1";
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen";
    return events;
  }
  char buffer[8192];
  while (fgets(buffer, sizeof buffer, p)) output += buffer;
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << output;
  if (status != 0) return events;
  std::istringstream in(output);
  std::string log, name, text;
  uint64_t time = 0;
  while (in >> log >> time >> name) {
    // An empty text prints nothing after the name.
    std::getline(in, text);
    text.erase(0, text.find_first_not_of(' '));
    events.push_back({log, FromHex(name), FromHex(text), time});
  }
  return events;
}

inline std::vector<Event> StrictEvents(const std::string& path) {
  return StrictEvents(std::vector<std::string>{path});
}

}  // namespace log_file_test

#endif  // BRIVEX_LOGMON_LOG_FILE_TEST_SUPPORT_H
