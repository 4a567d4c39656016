#include "polled/pd_jmx.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "polled/pd_config.h"
#include "polled/pd_results.h"
#include "polled/pd_test_support.h"
#include "polled/polled_data.h"

namespace {

void Process(const std::string& commands) {
  std::string text = "{\"commands\": [" + commands + "]}";
  pd_config_process(text.data());
}

class PdJmx : public pdtest::PolledTest {
 protected:
  void SetUp() override {
    PolledTest::SetUp();
    pd_jmx_install();
  }
  void TearDown() override {
    Process("");  // the JMX list in force is freed
    (void)pd_jmx_commands();
    zv_jmx_set_command_source(nullptr);
    zv_jmx_set_result_sink(nullptr);
    pd_set_jmx_bean_list_hook(nullptr);
    PolledTest::TearDown();
  }
};

TEST_F(PdJmx, CommandsOfTheConfigurationReachThePortServerWithEveryMember) {
  Process(R"({"name": "heap", "interval": "30", "username": "default", "groupid": "7",
              "jmx": {"process": "app.Main", "object": "java.lang:type=Memory",
                      "attribute": "HeapMemoryUsage", "subattribute": "used",
                      "warnthreshold": "100", "critthreshold": "200"}},
             {"name": "script", "interval": "10", "username": "default", "script": "true"},
             {"name": "count", "interval": "0", "username": "default",
              "jmx": {"process": "4242", "object": "a:type=B", "attribute": "Count"}})");
  std::vector<ZvJmxCommand> got = pd_jmx_commands();
  ASSERT_EQ(got.size(), 2u);
  const ZvJmxCommand* heap = got[0].name == "heap" ? &got[0] : &got[1];
  const ZvJmxCommand* count = got[0].name == "count" ? &got[0] : &got[1];
  ASSERT_EQ(heap->name, "heap");
  ASSERT_EQ(count->name, "count");
  const struct {
    const char* member;
    std::string got;
    std::string want;
  } cases[] = {
      {"username", heap->username, "root"},  // "default" is root
      {"process", heap->process, "app.Main"},
      {"object", heap->object, "java.lang:type=Memory"},
      {"attribute", heap->attribute, "HeapMemoryUsage"},
      {"subattribute", heap->subattribute, "used"},
      {"warnthreshold", heap->warn_threshold, "100"},
      {"critthreshold", heap->crit_threshold, "200"},
      {"interval", std::to_string(heap->interval_s), "30"},
      {"groupid", std::to_string(heap->groupid), "7"},
      // Members that are not there are empty texts.
      {"count process", count->process, "4242"},
      {"count subattribute", count->subattribute, ""},
      {"count warnthreshold", count->warn_threshold, ""},
      {"count critthreshold", count->crit_threshold, ""},
      {"count interval", std::to_string(count->interval_s), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(c.got, c.want);
  }
  // A configuration without commands stops every query.
  Process("");
  EXPECT_TRUE(pd_jmx_commands().empty());
}

TEST_F(PdJmx, ResultsOfTheDaemonGoToTheStoreByTheirGroup) {
  Process(R"({"name": "a", "interval": "10", "username": "default", "groupid": "5",
              "jmx": {"process": "p", "object": "o:type=T", "attribute": "A"}},
             {"name": "b", "interval": "10", "username": "default", "groupid": "5",
              "jmx": {"process": "p", "object": "o:type=T", "attribute": "B"}})");
  timeval start{1709294410, 250000};
  ASSERT_TRUE(zv_jmx_result_deliver("a", 5, "42", 1, &start, 4242, "app.Main"));
  EXPECT_EQ(pd_results_get(), nullptr);  // the group waits for b
  EXPECT_FALSE(zv_jmx_result_deliver("b", 5, "x", 0, nullptr, 4242, "app.Main"));
  ASSERT_TRUE(zv_jmx_result_deliver("b", 5, "9", 0, &start, 4242, "app.Main"));
  pd_results_t* chain = pd_results_get();
  std::vector<std::string> got;
  for (const pd_results_t* r = chain; r; r = r->next) {
    got.push_back(std::string(r->name) + "=" + r->value + "/" + std::to_string(r->code) + " " +
                  std::to_string(r->pid) + " " + r->vm_name + " jmx " + std::to_string(r->is_jmx) +
                  " " + std::to_string(r->start_sec) + "." + std::to_string(r->start_usec));
  }
  pd_results_free(chain);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a=42/1 4242 app.Main jmx 1 1709294410.250000",
                                           "b=9/0 4242 app.Main jmx 1 1709294410.250000"}));
}

}  // namespace
