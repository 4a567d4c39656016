// Runs the built brivex-collector on 127.0.0.1 with a private store and
// drives it with curl, as an agent on the same host would.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "peers/collector/json_lite.h"
#include "peers/collector/service.h"
#include "peers/collector/store.h"

namespace stand_in {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kBinary[] = BRIVEX_BINARY_DIR "/bin/brivex-collector";
const char kKey[] = "K3yK3yK3yK3yK3y";  // 15 printable characters, as agents send

std::string slurp(const std::string& path) {
  std::string text;
  EXPECT_TRUE(read_file(path, text)) << path;
  return text;
}

void put(const std::string& path, const std::string& text) {
  ASSERT_TRUE(write_file_atomic(path, text)) << path;
}

struct Exec {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// Runs argv (no shell), standard output captured, standard error dropped.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(null_fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int ws = 0;
  if (waitpid(pid, &ws, 0) != pid) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

Exec run(const std::vector<std::string>& argv) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = spawn(argv, p[1]);
  close(p[1]);
  Exec r;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  r.status = wait_exit(pid);
  return r;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/collector-peer-test-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Answer {
  int code = 0;  // HTTP status, 0 when curl failed
  std::string body;
  std::string headers;
};

class StandInCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    certs_ = tmp_.path() + "/certs";
    store_ = tmp_.path() + "/store";
    ASSERT_EQ(run({kBinary, "--make-cert", certs_}).status, 0);
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(stop(SIGTERM), 0);
    }
  }

  // Starts the collector with these extra options and waits for its
  // "listening on" line.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kBinary,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     certs_ + "/server.pem",
                                     "--key",
                                     certs_ + "/server.key",
                                     "--store",
                                     store_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_ = spawn(argv, p[1]);
    close(p[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{p[0], POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) continue;
      char c[256];
      ssize_t n = read(p[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    close(p[0]);
    ASSERT_THAT(line, StartsWith("listening on https://127.0.0.1:"));
    address_ = line.substr(strlen("listening on https://"));
    address_ = address_.substr(0, address_.find('\n'));
    url_ = "https://" + address_;
  }

  int stop(int sig) {
    kill(pid_, sig);
    int status = wait_exit(pid_);
    pid_ = -1;
    return status;
  }

  // curl with the test CA; `args` go before the URL.
  Answer curl(const std::string& path, std::vector<std::string> args = {}) {
    std::string body_file = tmp_.path() + "/body." + std::to_string(++n_);
    std::string head_file = body_file + ".h";
    // -m: an answer held back (the server waiting for a body that never
    // comes, say) fails the request instead of hanging the test.
    std::vector<std::string> argv = {
        "curl", "-sS",     "-m", "20",      "--cacert", certs_ + "/ca.pem",
        "-o",   body_file, "-D", head_file, "-w",       "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path.rfind("https://", 0) == 0 ? path : url_ + path);
    Exec e = run(argv);
    Answer a;
    if (e.status == 0) a.code = std::atoi(e.out.c_str());
    if (!read_file(body_file, a.body)) a.body.clear();
    if (!read_file(head_file, a.headers)) a.headers.clear();
    return a;
  }

  std::vector<Json> requests() {
    std::vector<Json> out;
    std::string text = slurp(store_ + "/requests.jsonl");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated line";
        break;
      }
      std::string error;
      auto v = json_parse(text.substr(pos, end - pos), &error);
      EXPECT_TRUE(v) << error;
      if (v) out.push_back(std::move(*v));
      pos = end + 1;
    }
    return out;
  }

  std::set<std::string> uploads() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(store_ + "/uploads")) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  // The identity every agent request carries, as a query string.
  static std::string identity(const std::string& id) {
    return std::string("collector_key=") + kKey + "&collector_id=" + id +
           "&tenant_id=1.2&host_name=h1";
  }
  static std::vector<std::string> identity_form() {
    return {"-F", std::string("collector_key=") + kKey,
            "-F", "collector_id=7",
            "-F", "tenant_id=1.2",
            "-F", "host_name=h1"};
  }
  std::string config_path(const char* init, const std::string& id) {
    return "/api/collector/config/?" + identity(id) + "&profile=0&init=" + init +
           "&os=linux&os_detail=Linux";
  }

  TempDir tmp_;
  std::string certs_, store_, address_, url_;
  pid_t pid_ = -1;
  int n_ = 0;
};

TEST_F(StandInCollector, CertificatesVerifyWithOpensslAndCurl) {
  Exec v = run({"openssl", "verify", "-CAfile", certs_ + "/ca.pem", certs_ + "/server.pem"});
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, HasSubstr("server.pem: OK"));
  struct stat st;
  ASSERT_EQ(stat((certs_ + "/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  start();
  std::string port = address_.substr(address_.find(':') + 1);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(curl("https://" + host + ":" + port + "/api/collector/alive/").code, 200);
  }
  // Without the private CA the server does not verify.
  Exec e = run({"curl", "-sS", "-o", "/dev/null", url_ + "/api/collector/alive/"});
  EXPECT_EQ(e.status, 60);
}

TEST_F(StandInCollector, AnnouncesItsAddressAndStopsCleanlyOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    start();
    EXPECT_EQ(slurp(store_ + "/address"), address_ + "\n");
    EXPECT_NE(address_, "127.0.0.1:0");
    EXPECT_EQ(curl("/api/collector/alive/").code, 200);
    EXPECT_EQ(stop(sig), 0);
  }
}

TEST_F(StandInCollector, AgentConfigurationAssignsIdsAndAnswersChanges) {
  std::string tmpl = tmp_.path() + "/brivex.conf";
  put(tmpl, "URL https://x/SaveData.py/save_data\ncollectorid 99\nTenant 1.2\n");
  start({"--agent-config", tmpl});

  Answer first = curl(config_path("True", "0"));
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.body, "URL https://x/SaveData.py/save_data\nTenant 1.2\nCollectorID 1\n");
  Answer second = curl("/" + config_path("True", "0"));  // "//api/..." is the same path
  EXPECT_EQ(second.code, 200);
  EXPECT_THAT(second.body, HasSubstr("CollectorID 2\n"));

  EXPECT_EQ(curl(config_path("False", "1")).code, 304);  // unchanged since it was fetched
  put(tmpl, "URL https://x/SaveData.py/save_data\nTenant 1.2\nCollectPeriod 60\n");
  Answer changed = curl(config_path("False", "1"));
  EXPECT_EQ(changed.code, 200);
  EXPECT_EQ(changed.body,
            "URL https://x/SaveData.py/save_data\nTenant 1.2\nCollectPeriod 60\nCollectorID 1\n");
  EXPECT_EQ(curl(config_path("False", "1")).code, 304);
  EXPECT_EQ(curl(config_path("False", "2")).code, 200);  // agent 2 has not seen the change
  EXPECT_EQ(curl(config_path("False", "2")).code, 304);

  // A restarted collector remembers ids and what each agent was given.
  ASSERT_EQ(stop(SIGTERM), 0);
  start({"--agent-config", tmpl});
  EXPECT_EQ(curl(config_path("False", "1")).code, 304);
  EXPECT_THAT(curl(config_path("True", "0")).body, HasSubstr("CollectorID 3\n"));
}

// What an agent needs to go on working: this collector's URL and URLfront,
// the tenant it registered with, its collector id.
TEST_F(StandInCollector, MinimalAgentConfigurationPointsBackAtTheCollector) {
  start();
  Answer a = curl(config_path("True", "0"));
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "URL " + url_ + "/SaveData.py/save_data\nURLfront " + address_ +
                        "\nTenant 1.2\nCollectorID 1\n");
  EXPECT_EQ(curl(config_path("False", "1")).code, 304);
}

TEST(StandInMinimalConfig, CarriesOnlyAValidTenant) {
  const struct {
    const char* tenant;
    const char* want_tenant_line;  // "" none
  } cases[] = {
      {"12.5", "Tenant 12.5\n"},
      {"7", "Tenant 7\n"},
      {"", ""},
      {"linuxtest", ""},
      {"1\nCABundle /tmp/evil.pem", ""},
      {"1 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant);
    EXPECT_EQ(stand_in::minimal_agent_config("127.0.0.1:9", c.tenant),
              std::string("URL https://127.0.0.1:9/SaveData.py/save_data\nURLfront 127.0.0.1:9\n") +
                  c.want_tenant_line);
  }
}

TEST_F(StandInCollector, EveryFrontEndRequestWithAndWithoutItsFiles) {
  std::string log_conf = tmp_.path() + "/log.json", pd_conf = tmp_.path() + "/pd.json",
              package = tmp_.path() + "/brivexd.deb";
  put(log_conf, R"({"logs": []})");
  put(pd_conf, R"({"commands": []})");
  put(package, std::string("\x7f"
                           "ELF\0\x01\xff",
                           7));
  const std::vector<std::string> pd_form = [] {
    auto f = identity_form();
    f.insert(f.end(), {"-F", "nagios_config_pull=True", "-F", "submit=send", "-H", "Expect:"});
    return f;
  }();
  const std::string ident = identity("7");  // collector_key, collector_id, tenant_id, host_name
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int plain_code;  // without the option
    std::string with_body;
  } cases[] = {
      {"log config", "/api/collector/logconfig/?" + ident, {}, 304, R"({"logs": []})"},
      {"polled data", "/api/collector/polled_data/sync/", pd_form, 304, R"({"commands": []})"},
      {"version",
       "/api/collector/version/?" + ident + "&version=182&type=linux_x86_64&" +
           "packagename=brivexd&pkgtype=deb",
       {},
       304,
       std::string("\x7f"
                   "ELF\0\x01\xff",
                   7)},
      {"alive", "/api/collector/alive/", {"-d", ident}, 200, ""},
      {"time", "/api/collector/time/update/", {"-d", ident + "&time=1766270000"}, 200, ""},
      {"file path", "/api/collector/request_file_path/?" + ident, {}, 200, ""},
  };
  for (bool with_files : {false, true}) {
    if (with_files) {
      EXPECT_FALSE(fs::exists(store_ + "/" + kServedLogConfig));
      ASSERT_EQ(stop(SIGTERM), 0);
      start({"--log-config", log_conf, "--pd-config", pd_conf, "--package", package});
    } else {
      start();
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_files ? " with files" : ""));
      Answer a = curl(c.path, c.args);
      bool has_file = with_files && !c.with_body.empty();
      EXPECT_EQ(a.code, has_file ? 200 : c.plain_code);
      EXPECT_EQ(a.body, has_file ? c.with_body : "");
    }
  }
  // Each request left one line; the forms are logged part by part.
  auto lines = requests();
  ASSERT_EQ(lines.size(), 12u);
  const Json& pd = lines[1];
  EXPECT_EQ(pd.find("path")->str, "/api/collector/polled_data/sync");
  EXPECT_EQ(pd.find("method")->str, "POST");
  EXPECT_EQ(json_dump(*pd.find("form")),
            R"([{"name":"collector_key","value":")" + key_digest(kKey) +
                R"("},{"name":"collector_id","value":"7"},{"name":"tenant_id","value":"1.2"},)"
                R"({"name":"host_name","value":"h1"},{"name":"nagios_config_pull","value":"True"},)"
                R"({"name":"submit","value":"send"}])");
  std::vector<std::string> alive_names;  // a form body keeps its order too
  for (const auto& part : lines[3].find("form")->arr) alive_names.push_back(part.find("name")->str);
  EXPECT_EQ(alive_names,
            (std::vector<std::string>{"collector_key", "collector_id", "tenant_id", "host_name"}));
  const Json& time = lines[4];
  EXPECT_EQ(time.find("form")->arr.back().find("name")->str, "time");
  EXPECT_EQ(time.find("form")->arr.back().find("value")->str, "1766270000");
  EXPECT_EQ(time.find("status")->num, 200);
  // The log configuration served is kept in the store, where the view finds
  // it when the collector runs again without one.
  EXPECT_EQ(slurp(store_ + "/" + kServedLogConfig), R"({"logs": []})");
}

TEST_F(StandInCollector, RequestLogKeepsQueryOrderAndNeverTheKey) {
  start();
  ASSERT_EQ(curl(config_path("True", "0")).code, 200);
  auto lines = requests();
  ASSERT_EQ(lines.size(), 1u);
  const Json& l = lines[0];
  EXPECT_EQ(l.find("method")->str, "GET");
  EXPECT_EQ(l.find("path")->str, "/api/collector/config");
  EXPECT_EQ(l.find("status")->num, 200);
  EXPECT_THAT(l.find("time")->str, ::testing::MatchesRegex("20[0-9-]+T[0-9:.]+Z"));
  std::vector<std::string> names;
  for (const auto& [k, v] : l.find("query")->obj) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"collector_key", "collector_id", "tenant_id",
                                             "host_name", "profile", "init", "os", "os_detail"}));
  EXPECT_EQ(l.find("query")->find("collector_key")->str, key_digest(kKey));
  EXPECT_EQ(l.find("query")->find("init")->str, "True");

  // An upload and a keep-alive also carry the key; it appears nowhere.
  put(tmp_.path() + "/f", "data");
  auto form = identity_form();
  form.insert(form.end(), {"-F", "datafile=@" + tmp_.path() + "/f"});
  ASSERT_EQ(curl("/SaveData.py/save_data", form).code, 200);
  ASSERT_EQ(curl("/api/collector/alive/", {"-d", identity("1")}).code, 200);
  for (const auto& e : fs::recursive_directory_iterator(store_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_THAT(slurp(e.path().string()), Not(HasSubstr(kKey))) << e.path();
  }
}

TEST_F(StandInCollector, UploadsAreStoredPartByPart) {
  start();
  std::string main_file = tmp_.path() + "/s_snap.jvl.gz", procs = tmp_.path() + "/processes";
  put(main_file, std::string("\x1f\x8b\x08\0binary\0", 11));
  put(procs, "[1,2,3]");
  const struct {
    const char* path;
    std::vector<std::string> parts;
    const char* want_dir;
    std::set<std::string> want_files;
  } cases[] = {
      {"/SaveData.py/save_data",
       {"-F", "datafile=@" + main_file, "-F", "filename=brivex-1766270000.jvl", "-F",
        "processes=@" + procs},
       "000001-brivex-1766270000.jvl",
       {"datafile", "processes", "fields.json"}},
      {"/SaveData.py/logfile/",
       {"-F", "logdata=@" + procs + ";filename=brivex-17.bin", "-F", "filename=brivex-17.bin"},
       "000002-brivex-17.bin",
       {"logdata", "fields.json"}},
      {"/api/collector/init//",  // the agent's "https://%s/%s/" doubles the slash
       {"-F", "file_contents=@" + procs, "-F", "filename=brivex.init", "-F", "init_file=success"},
       "000003-brivex.init",
       {"file_contents", "fields.json"}},
      {"/SaveData.py/save_data",  // hostile names stay inside the upload directory
       {"-F", "../../../x=@" + procs + ";filename=../../evil", "-F", "filename=../../../evil"},
       "000004-evil",
       {"x", "fields.json"}},
      {"/SaveData.py/save_data",  // no filename part: the file's own name
       {"-F", "datafile=@" + procs + ";filename=brivex-9.sys.json"},
       "000005-brivex-9.sys.json",
       {"datafile", "fields.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_dir);
    auto args = c.parts;
    auto ident = identity_form();
    args.insert(args.end(), ident.begin(), ident.end());
    args.insert(args.end(), {"-F", "submit=send", "-H", "Expect:"});
    Answer a = curl(c.path, args);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, "");
    std::string dir = store_ + "/uploads/" + c.want_dir;
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
    EXPECT_EQ(files, c.want_files);
    auto fields = json_parse(slurp(dir + "/fields.json"));
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->find("collector_key")->str, key_digest(kKey));
    EXPECT_EQ(fields->find("host_name")->str, "h1");
    EXPECT_EQ(fields->find("submit")->str, "send");
    EXPECT_EQ(requests().back().find("upload")->str, c.want_dir);
  }
  EXPECT_EQ(slurp(store_ + "/uploads/000001-brivex-1766270000.jvl/datafile"), slurp(main_file));
  EXPECT_EQ(slurp(store_ + "/uploads/000001-brivex-1766270000.jvl/processes"), "[1,2,3]");
  EXPECT_EQ(
      json_parse(slurp(store_ + "/uploads/000003-brivex.init/fields.json"))->find("init_file")->str,
      "success");
  EXPECT_EQ(uploads().size(), 5u);
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {  // nothing anywhere else
    if (e.path().filename() == "evil" || e.path().filename() == "x") {
      EXPECT_EQ(e.path().parent_path().filename(), "000004-evil") << e.path();
    }
  }

  const auto lines = requests();
  const Json& part = lines[0].find("form")->arr[0];
  EXPECT_EQ(part.find("name")->str, "datafile");
  EXPECT_EQ(part.find("filename")->str, "s_snap.jvl.gz");
  EXPECT_EQ(part.find("size")->num, 11);
  EXPECT_EQ(part.find("value"), nullptr);
}

TEST_F(StandInCollector, WebViewIsReadOnlyAndNotLoggedAsAgentRequests) {
  start();
  std::string procs = tmp_.path() + "/processes";
  put(procs, "[]");
  auto args = identity_form();
  for (const std::string& a :
       std::vector<std::string>{"-F", "datafile=@" + procs + ";filename=brivex-9.sys.json"}) {
    args.push_back(a);
  }
  ASSERT_EQ(curl("/SaveData.py/save_data", args).code, 200);
  const size_t logged = requests().size();

  const struct {
    const char* path;
    std::vector<std::string> args;
    int want;
    const char* type;
  } cases[] = {
      {"/ui/", {}, 200, "text/html; charset=utf-8"},
      {"/ui", {}, 200, "text/html; charset=utf-8"},
      {"/ui/uploads", {}, 200, "text/html; charset=utf-8"},
      {"/ui/file?upload=000001-brivex-9.sys.json&part=datafile",
       {},
       200,
       "application/octet-stream"},
      {"/ui/file?upload=..&part=collectors.json", {}, 404, "text/plain; charset=utf-8"},
      {"/ui/../requests.jsonl", {"--path-as-is"}, 404, "text/html; charset=utf-8"},
      {"/ui/", {"-X", "POST", "-d", "x=1"}, 404, nullptr},  // read-only: an agent path or nothing
  };
  size_t agent_lines = logged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = curl(c.path, c.args);
    EXPECT_EQ(a.code, c.want);
    if (c.type) {
      EXPECT_THAT(a.headers, HasSubstr(std::string("Content-Type: ") + c.type));
      EXPECT_THAT(a.headers, HasSubstr("X-Content-Type-Options: nosniff"));
      EXPECT_THAT(a.headers, HasSubstr("Content-Security-Policy: default-src 'none'"));
    } else {
      ++agent_lines;  // answered by the agent endpoints, and logged like them
    }
  }
  EXPECT_EQ(requests().size(), agent_lines);
  EXPECT_THAT(curl("/ui/", {}).body, HasSubstr("<td class=\"host-name\">"));
}

TEST_F(StandInCollector, BadFormsAndOversizedBodiesAreRefusedAndLogged) {
  start();
  std::string big = tmp_.path() + "/big";
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (64 << 20) + 1), 0);
    close(fd);
  }
  const std::string boundary = "Content-Type: multipart/form-data; boundary=XyZ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int want;
    const char* error;
  } cases[] = {
      {"no closing boundary",
       {"-H", boundary, "--data-binary",
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--Wrong"},
       400,
       "malformed multipart form"},
      {"no boundary",
       {"-H", "Content-Type: multipart/form-data", "--data-binary", "x"},
       400,
       "malformed multipart form"},
      {"part without a name",
       {"-H", boundary, "--data-binary",
        "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--\r\n"},
       400,
       "form part without a name"},
      {"not a form", {"-d", "a=b"}, 400, "an upload must be a multipart form"},
      {"no body at all", {"-X", "PUT"}, 400, "an upload must be a multipart form"},
      {"a GET", {}, 400, "an upload must be a multipart form"},
      {"over 64 MiB", {"-F", "datafile=@" + big}, 413, "request body over 64 MiB"},
      {"over 64 MiB chunked",
       {"-H", "Transfer-Encoding: chunked", "-F", "datafile=@" + big},
       413,
       "request body over 64 MiB"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(curl("/SaveData.py/save_data", c.args).code, c.want);
    auto lines = requests();
    ASSERT_GT(lines.size(), n);
    const Json& l = lines[n];
    n = lines.size();
    EXPECT_EQ(l.find("status")->num, c.want);
    ASSERT_TRUE(l.find("error"));
    EXPECT_EQ(l.find("error")->str, c.error);
  }
  EXPECT_TRUE(uploads().empty());  // no partial upload is kept, not even hidden
  // And it still serves.
  EXPECT_EQ(curl("/SaveData.py/save_data", {"-F", "a=b"}).code, 200);
}

TEST_F(StandInCollector, ScriptedAnswersFollowTheFileAsItChanges) {
  std::string script = tmp_.path() + "/script.json";
  put(script, R"([
    {"path": "/SaveData.py/save_data", "status": 503, "headers": {"Retry-After": "120"},
     "times": 1},
    {"path": "/SaveData.py/save_data", "method": "POST", "status": 200,
     "body": {"send_system_file": 1, "get_log_config": true}, "times": 1},
    {"path": "/SaveData.py/save_data", "status": 200, "body": "3", "times": 1},
    {"path": "/SaveData.py/save_data", "status": 500, "body": "garbage{", "times": 1},
    {"path": "/api/collector/request_file_path/", "body": "/var/log/messages"}
  ])");
  start({"--script", script});
  const std::vector<std::string> form = {"-F", "datafile=@" + script, "-F", "filename=brivex-1"};
  const struct {
    int code;
    const char* body;
    const char* header;
  } sequence[] = {
      {503, "", "Retry-After: 120"},
      {200, R"({"send_system_file":1,"get_log_config":true})", nullptr},
      {200, "3", nullptr},
      {500, "garbage{", nullptr},
      {200, "", nullptr},  // rules used up: the normal answer
  };
  for (const auto& s : sequence) {
    SCOPED_TRACE(s.code);
    Answer a = curl("/SaveData.py/save_data", form);
    EXPECT_EQ(a.code, s.code);
    EXPECT_EQ(a.body, s.body);
    if (s.header) {
      EXPECT_THAT(a.headers, HasSubstr(s.header));
    }
  }
  // Only the uploads answered 200 are stored.
  EXPECT_EQ(uploads(),
            (std::set<std::string>{"000001-brivex-1", "000002-brivex-1", "000003-brivex-1"}));
  EXPECT_EQ(curl("/api/collector/request_file_path/").body, "/var/log/messages");
  EXPECT_TRUE(requests()[0].find("scripted")->b);

  // The test changes its mind while the collector runs.
  put(script, R"([{"status": 505, "method": "post"},
                  {"path": "/api/collector/config/", "status": 413, "times": 2}])");
  EXPECT_EQ(curl("/SaveData.py/save_data", form).code, 505);
  EXPECT_EQ(curl("/api/collector/alive/", {"-d", "x=1"}).code, 505);
  EXPECT_EQ(curl(config_path("True", "0")).code, 413);
  EXPECT_EQ(curl(config_path("True", "0")).code, 413);
  EXPECT_EQ(curl(config_path("True", "0")).code, 200);

  put(script, R"([{"status": 200, "delay_ms": 300, "body": "slow"}])");
  auto t0 = std::chrono::steady_clock::now();
  Answer slow = curl("/api/collector/alive/");
  EXPECT_EQ(slow.body, "slow");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  put(script, "[{broken");  // a broken script: the normal answers
  EXPECT_EQ(curl("/api/collector/request_file_path/").body, "");
}

TEST_F(StandInCollector, FiftySimultaneousUploadsAllArrive) {
  start();
  constexpr int kAgents = 50;
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (int i = 0; i < kAgents; ++i) {
    std::string file = tmp_.path() + "/data" + std::to_string(i);
    put(file, "payload of agent " + std::to_string(i) + std::string(100000 + i, 'x'));
    std::string out = tmp_.path() + "/code" + std::to_string(i);
    outs.push_back(out);
    pids.push_back(
        spawn({"curl", "-sS", "--cacert", certs_ + "/ca.pem", "-o", "/dev/null", "-D", out, "-F",
               "datafile=@" + file, "-F", "filename=agent-" + std::to_string(i), "-F",
               "host_name=h" + std::to_string(i), "-F", std::string("collector_key=") + kKey,
               url_ + "/SaveData.py/save_data"},
              -1));
  }
  int ok = 0;
  for (pid_t p : pids) ok += wait_exit(p) == 0;
  EXPECT_EQ(ok, kAgents);
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_THAT(slurp(outs[i]), StartsWith("HTTP/1.1 200")) << i;
  }

  auto dirs = uploads();
  ASSERT_EQ(dirs.size(), static_cast<size_t>(kAgents));
  std::set<std::string> numbers, senders;
  for (const auto& d : dirs) {
    numbers.insert(d.substr(0, 6));
    std::string sender = d.substr(7);  // "agent-N"
    senders.insert(sender);
    int i = std::atoi(sender.c_str() + 6);
    EXPECT_EQ(slurp(store_ + "/uploads/" + d + "/datafile"),
              "payload of agent " + std::to_string(i) + std::string(100000 + i, 'x'));
  }
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kAgents));
  EXPECT_EQ(senders.size(), static_cast<size_t>(kAgents));
  auto lines = requests();
  EXPECT_EQ(lines.size(), static_cast<size_t>(kAgents));
  for (const auto& l : lines) EXPECT_EQ(l.find("status")->num, 200);
}

TEST_F(StandInCollector, HelpListsEveryOptionOnALineOfItsOwn) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const Exec r = run({kBinary, flag});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--listen HOST:PORT", "--cert FILE", "--key FILE", "--store DIR",
                               "--agent-config FILE", "--log-config FILE", "--pd-config FILE",
                               "--script FILE", "--package FILE", "--make-cert DIR", "-h, --help"}) {
      // "  OPTION  what it does"
      const std::string start = std::string("\n  ") + option + "  ";
      EXPECT_NE(r.out.find(start), std::string::npos) << option << "\n" << r.out;
    }
  }
}

TEST_F(StandInCollector, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {kBinary},
      {kBinary, "--listen", "127.0.0.1", "--cert", "c", "--key", "k", "--store", "s"},
      {kBinary, "--listen", "127.0.0.1:70000", "--cert", "c", "--key", "k", "--store", "s"},
      {kBinary, "--bogus", "1"},
      {kBinary, "--listen"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.size());
    EXPECT_EQ(run(argv).status, 2);
  }
  // A certificate that is not there is an error, not a plain-text server.
  EXPECT_EQ(run({kBinary, "--listen", "127.0.0.1:0", "--cert", tmp_.path() + "/none.pem", "--key",
                 tmp_.path() + "/none.key", "--store", store_})
                .status,
            1);
}

}  // namespace
}  // namespace stand_in
