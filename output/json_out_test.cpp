#include "output/json_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "output/json_test_support.h"
#include "util/json.h"

namespace {

using json_test::Capture;
using json_test::ExpectStrictJson;
using json_test::LogCapture;

// A small document with every kind of container: nested, empty, members and
// elements.
void _sample(_jsonOutFile* w) {
  zv_jsonObjectOpen(w);
  zv_jsonNamedU64Value(w, "a", 1);
  zv_jsonMemberName(w, "b");
  zv_jsonArrayOpen(w);
  zv_jsonStringValue(w, "x");
  zv_jsonObjectOpen(w);
  zv_jsonObjectClose(w);
  zv_jsonArrayOpen(w);
  zv_jsonSignedValue(w, -2);
  zv_jsonArrayClose(w);
  zv_jsonArrayClose(w);
  zv_jsonMemberName(w, "c");
  zv_jsonArrayOpen(w);
  zv_jsonArrayClose(w);
  zv_jsonMemberName(w, "d");
  zv_jsonObjectOpen(w);
  zv_jsonNamedHexValue(w, "e", 10);
  zv_jsonObjectClose(w);
  zv_jsonObjectClose(w);
}

TEST(JsonOutLayout, PrettyPrintIndentsTwoSpacesPerLevel) {
  LogCapture log;
  EXPECT_EQ(Capture(_sample),
            "{\n"
            "  \"a\" : \"1\",\n"
            "  \"b\" : [\n"
            "    \"x\",\n"
            "    {},\n"
            "    [\n"
            "      \"-2\"\n"
            "    ]\n"
            "  ],\n"
            "  \"c\" : [],\n"
            "  \"d\" : {\n"
            "    \"e\" : \"0x0a\"\n"
            "  }\n"
            "}\n");
  EXPECT_TRUE(log.lines().empty());
}

TEST(JsonOutLayout, CompactKeepsTheSpacesAroundTheColon) {
  EXPECT_EQ(Capture(_sample, false, false), "{\"a\" : 1,\"b\" : [\"x\",{},[-2]],\"c\" : [],\"d\" : {\"e\" : \"0x0a\"}}");
}

// The outside parser must really be strict, or the checks below prove nothing.
TEST(StrictJsonChecker, RejectsWhatIsNotJson) {
  if (json_test::Python() == nullptr) GTEST_SKIP() << "python3 not found";
  const char* bad[] = {"{}{}", "[1,]", "{\"a\" : }", "[NaN]", "[\"\x01\"]", "[\"\xff\"]", "[", ""};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json_test::StrictJson(text), json_test::Strict::kInvalid);
  }
  EXPECT_EQ(json_test::StrictJson("[\"\xc3\xa9\", 1, {\"a\" : \"\\u0001\"}]\n"), json_test::Strict::kValid);
}

TEST(JsonOutLayout, EveryModeIsStrictJson) {
  for (bool pretty : {true, false}) {
    for (bool quotes : {true, false}) {
      SCOPED_TRACE(std::string(pretty ? "pretty" : "compact") + (quotes ? " quoted" : " bare"));
      ExpectStrictJson(Capture(_sample, pretty, quotes));
    }
  }
}

TEST(JsonOutLayout, EmptyContainersAndTheFinalNewline) {
  const struct {
    bool pretty;
    bool object;
    const char* want;
  } cases[] = {
      {true, true, "{}\n"},
      {true, false, "[]\n"},
      {false, true, "{}"},
      {false, false, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Capture(
                  [&](_jsonOutFile* w) {
                    if (c.object) {
                      zv_jsonObjectOpen(w);
                      zv_jsonObjectClose(w);
                    } else {
                      zv_jsonArrayOpen(w);
                      zv_jsonArrayClose(w);
                    }
                  },
                  c.pretty),
              c.want);
  }
  // Nothing written at all: pretty printing still ends with the newline.
  EXPECT_EQ(Capture([](_jsonOutFile*) {}), "\n");
  EXPECT_EQ(Capture([](_jsonOutFile*) {}, false), "");
}

TEST(JsonOutValues, TextOfEachWriter) {
  const struct {
    const char* what;
    std::function<void(_jsonOutFile*)> write;
    const char* quoted;  // use_quotes on (the default)
    const char* bare;    // use_quotes off
  } cases[] = {
      {"u64 5", [](_jsonOutFile* w) { zv_jsonU64Value(w, 5); }, "\"5\"", "5"},
      {"u64 max", [](_jsonOutFile* w) { zv_jsonU64Value(w, UINT64_MAX); }, "\"18446744073709551615\"",
       "18446744073709551615"},
      {"ul", [](_jsonOutFile* w) { zv_jsonULValue(w, 4294967296UL); }, "\"4294967296\"", "4294967296"},
      {"signed", [](_jsonOutFile* w) { zv_jsonSignedValue(w, -2147483647 - 1); }, "\"-2147483648\"",
       "-2147483648"},
      {"double", [](_jsonOutFile* w) { zv_jsonDoubleValue(w, 2.5); }, "\"2.500000\"", "2.500000"},
      {"double negative", [](_jsonOutFile* w) { zv_jsonDoubleValue(w, -0.1234567); }, "\"-0.123457\"",
       "-0.123457"},
      {"double nan", [](_jsonOutFile* w) { zv_jsonDoubleValue(w, NAN); }, "\"nan\"", "null"},
      {"double huge", [](_jsonOutFile* w) { zv_jsonDoubleValue(w, 1e300); }, "\"\"", "null"},
      {"hex", [](_jsonOutFile* w) { zv_jsonHexValue(w, 10); }, "\"0x0a\"", "\"0x0a\""},
      {"hex negative", [](_jsonOutFile* w) { zv_jsonHexValue(w, -1); }, "\"0xffffffff\"", "\"0xffffffff\""},
      {"hex64", [](_jsonOutFile* w) { zv_jsonHex64Value(w, 255); }, "\"0xFF\"", "\"0xFF\""},
      {"hex64 small", [](_jsonOutFile* w) { zv_jsonHex64Value(w, 1); }, "\"0x01\"", "\"0x01\""},
      {"string", [](_jsonOutFile* w) { zv_jsonStringValue(w, "a/b"); }, "\"a/b\"", "\"a/b\""},
      {"string null", [](_jsonOutFile* w) { zv_jsonStringValue(w, nullptr); }, "\"\"", "\"\""},
      {"escape null", [](_jsonOutFile* w) { zv_jsonEscapeStringValue(w, nullptr); }, "\"\"", "\"\""},
      {"escape", [](_jsonOutFile* w) { zv_jsonEscapeStringValue(w, "q\"b\\t\tn\n\x01\x1f/\x7f"); },
       "\"q\\\"b\\\\t\\tn\\n\\u0001\\u001F/\x7f\"", "\"q\\\"b\\\\t\\tn\\n\\u0001\\u001F/\x7f\""},
      {"escape utf8 and invalid", [](_jsonOutFile* w) { zv_jsonEscapeStringValue(w, "\xc3\xa9\xff"); },
       "\"\xc3\xa9\xef\xbf\xbd\"", "\"\xc3\xa9\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Capture(c.write, false, true), c.quoted);
    EXPECT_EQ(Capture(c.write, false, false), c.bare);
  }
}

TEST(JsonOutValues, HugeDoubleIsLogged) {
  LogCapture log;
  Capture([](_jsonOutFile* w) { zv_jsonDoubleValue(w, 1e300); });
  EXPECT_EQ(log.count("convert double to str"), 1);
}

TEST(JsonOutValues, EscapedStringsAreStrictJsonInEveryMode) {
  const char* texts[] = {
      "plain", "quote \" and backslash \\", "controls \x01\x02\x08\x0c\x1b\x1f\r\n\t", "non-ASCII \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
      "invalid \xff\xfe\xc0\x80 bytes", "lone surrogate \xed\xa0\x80", "",
  };
  for (bool pretty : {true, false}) {
    for (bool quotes : {true, false}) {
      SCOPED_TRACE(std::string(pretty ? "pretty" : "compact") + (quotes ? " quoted" : " bare"));
      const std::string doc = Capture(
          [&](_jsonOutFile* w) {
            zv_jsonObjectOpen(w);
            zv_jsonMemberName(w, "list");
            zv_jsonArrayOpen(w);
            for (const char* t : texts) zv_jsonEscapeStringValue(w, t);
            zv_jsonArrayClose(w);
            for (const char* t : texts) zv_jsonNamedEscapeStringValue(w, "named", t);
            zv_jsonObjectClose(w);
          },
          pretty, quotes);
      ExpectStrictJson(doc);
      // And the texts come back unchanged where they were valid.
      JsonNode* root = zv_json_decode(doc.c_str());
      ASSERT_NE(root, nullptr);
      JsonNode* list = zv_json_find_member(root, "list");
      EXPECT_STREQ(zv_json_find_element(list, 1)->string_, texts[1]);
      EXPECT_STREQ(zv_json_find_element(list, 2)->string_, texts[2]);
      EXPECT_STREQ(zv_json_find_element(list, 3)->string_, texts[3]);
      zv_json_delete(root);
    }
  }
}

TEST(JsonOutValues, EscapedTextIsTheStringEncodersText) {
  std::vector<std::string> texts;
  for (int c = 1; c < 0x100; ++c) texts.push_back(std::string("a") + static_cast<char>(c) + "z");
  texts.push_back("--config \"/etc/worker.conf\" \\ \x7f\x01");
  texts.push_back("mixed \"\xc3\xa9\" and \xff");
  texts.push_back(std::string(9000, '"'));  // longer than what is escaped in place
  texts.push_back(std::string(8192, '\x1f'));
  texts.push_back(std::string(8193, '\n'));
  for (const std::string& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t.substr(0, 8)) + " of " + std::to_string(t.size()));
    char* encoded = zv_json_encode_string_value(t.c_str(), t.size());
    ASSERT_NE(encoded, nullptr);
    const std::string want = std::string("\"") + encoded + "\"";
    free(encoded);
    for (bool pretty : {true, false}) {
      const std::string element = Capture(
          [&](_jsonOutFile* w) {
            zv_jsonArrayOpen(w);
            zv_jsonEscapeStringValue(w, t.c_str());
            zv_jsonArrayClose(w);
          },
          pretty);
      EXPECT_EQ(element, pretty ? "[\n  " + want + "\n]\n" : "[" + want + "]");
      const std::string member = Capture(
          [&](_jsonOutFile* w) {
            zv_jsonObjectOpen(w);
            zv_jsonNamedEscapeStringValue(w, "k", t.c_str());
            zv_jsonObjectClose(w);
          },
          pretty);
      EXPECT_EQ(member, pretty ? "{\n  \"k\" : " + want + "\n}\n" : "{\"k\" : " + want + "}");
    }
  }
}

// Each named form writes exactly what its member name followed by its value
// writes, wherever it stands: first or later in an object, with a name
// already waiting, outside an object, inside a container being dropped, with
// a name or a value too long for the usual way, and in every mode.
TEST(JsonOutValues, NamedFormsWriteTheNameAndTheValue) {
  const std::string long_name(300, 'n');
  const std::string long_value(70000, 'v');
  const std::string long_escaped(9000, '"');
  using Named = std::function<void(_jsonOutFile*, const char*)>;
  const struct {
    const char* what;
    Named named;  // the named form
    Named split;  // the member name, then the value
  } forms[] = {
      {"string", [](_jsonOutFile* w, const char* n) { zv_jsonNamedStringValue(w, n, "text"); },
       [](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonStringValue(w, "text");
       }},
      {"null string",
       [](_jsonOutFile* w, const char* n) { zv_jsonNamedStringValue(w, n, nullptr); },
       [](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonStringValue(w, nullptr);
       }},
      {"long string",
       [&](_jsonOutFile* w, const char* n) { zv_jsonNamedStringValue(w, n, long_value.c_str()); },
       [&](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonStringValue(w, long_value.c_str());
       }},
      {"plain escaped",
       [](_jsonOutFile* w, const char* n) { zv_jsonNamedEscapeStringValue(w, n, "p"); },
       [](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonEscapeStringValue(w, "p");
       }},
      {"ASCII escaped",
       [](_jsonOutFile* w, const char* n) { zv_jsonNamedEscapeStringValue(w, n, "q\"\x01"); },
       [](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonEscapeStringValue(w, "q\"\x01");
       }},
      {"UTF-8 escaped",
       [](_jsonOutFile* w, const char* n) {
         zv_jsonNamedEscapeStringValue(w, n, "\"\xc3\xa9\xff");
       },
       [](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonEscapeStringValue(w, "\"\xc3\xa9\xff");
       }},
      {"long escaped",
       [&](_jsonOutFile* w, const char* n) {
         zv_jsonNamedEscapeStringValue(w, n, long_escaped.c_str());
       },
       [&](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonEscapeStringValue(w, long_escaped.c_str());
       }},
      {"u64",
       [](_jsonOutFile* w, const char* n) { zv_jsonNamedU64Value(w, n, 18446744073709551615ULL); },
       [](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonU64Value(w, 18446744073709551615ULL);
       }},
      {"signed",
       [](_jsonOutFile* w, const char* n) { zv_jsonNamedSignedValue(w, n, -2147483647 - 1); },
       [](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonSignedValue(w, -2147483647 - 1);
       }},
      {"hex", [](_jsonOutFile* w, const char* n) { zv_jsonNamedHexValue(w, n, -1); },
       [](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonHexValue(w, -1);
       }},
      {"hex64", [](_jsonOutFile* w, const char* n) { zv_jsonNamedHex64Value(w, n, 5); },
       [](_jsonOutFile* w, const char* n) {
         zv_jsonMemberName(w, n);
         zv_jsonHex64Value(w, 5);
       }},
  };
  // Where the form stands; each place calls it twice with the name given.
  using Place = std::function<void(_jsonOutFile*, const Named&, const char*)>;
  const struct {
    const char* what;
    Place place;
  } places[] = {
      {"first and second member",
       [](_jsonOutFile* w, const Named& f, const char* n) {
         zv_jsonObjectOpen(w);
         f(w, n);
         f(w, n);
         zv_jsonObjectClose(w);
       }},
      {"a name waiting",
       [](_jsonOutFile* w, const Named& f, const char* n) {
         zv_jsonObjectOpen(w);
         zv_jsonMemberName(w, "waiting");
         f(w, n);
         f(w, n);
         zv_jsonObjectClose(w);
       }},
      {"in an array",
       [](_jsonOutFile* w, const Named& f, const char* n) {
         zv_jsonArrayOpen(w);
         f(w, n);
         zv_jsonU64Value(w, 1);
         f(w, n);
         zv_jsonArrayClose(w);
       }},
      {"in a dropped container",
       [](_jsonOutFile* w, const Named& f, const char* n) {
         zv_jsonObjectOpen(w);
         zv_jsonObjectOpen(w);  // where a member name is due: dropped
         f(w, n);
         zv_jsonObjectClose(w);
         f(w, n);
         zv_jsonObjectClose(w);
       }},
      {"at the root", [](_jsonOutFile* w, const Named& f, const char* n) { f(w, n); }},
  };
  for (const auto& form : forms) {
    for (const auto& place : places) {
      for (const char* name : {"k", long_name.c_str(), static_cast<const char*>(nullptr)}) {
        for (bool pretty : {true, false}) {
          SCOPED_TRACE(std::string(form.what) + ", " + place.what + ", name of " +
                       std::to_string(name ? strlen(name) : 0) +
                       (pretty ? ", pretty" : ", compact"));
          LogCapture split_log;
          const std::string want =
              Capture([&](_jsonOutFile* w) { place.place(w, form.split, name); }, pretty);
          const std::vector<std::string> want_log = split_log.lines();
          LogCapture named_log;
          EXPECT_EQ(Capture([&](_jsonOutFile* w) { place.place(w, form.named, name); }, pretty),
                    want);
          EXPECT_EQ(named_log.lines(), want_log);
        }
      }
    }
  }
}

// A run of numbers writes exactly what one call per number writes, wherever
// it stands and whatever its length.
TEST(JsonOutValues, RunOfNumbersIsOneCallPerNumber) {
  std::vector<uint64_t> numbers;
  for (uint64_t i = 0; i < 200; ++i) numbers.push_back(i * i * i * 2654435761ULL);
  numbers[7] = ~0ULL;
  using Write = std::function<void(_jsonOutFile*, size_t)>;
  const Write run = [&](_jsonOutFile* w, size_t n) { zv_jsonU64Values(w, numbers.data(), n); };
  const Write single = [&](_jsonOutFile* w, size_t n) {
    for (size_t i = 0; i < n; ++i) zv_jsonU64Value(w, numbers[i]);
  };
  const struct {
    const char* what;
    std::function<void(_jsonOutFile*, const Write&, size_t)> place;
  } places[] = {
      {"an empty array and one with a value",
       [](_jsonOutFile* w, const Write& f, size_t n) {
         zv_jsonArrayOpen(w);
         f(w, n);
         zv_jsonArrayOpen(w);
         zv_jsonU64Value(w, 1);
         f(w, n);
         zv_jsonArrayClose(w);
         zv_jsonArrayClose(w);
       }},
      {"after a member name",
       [](_jsonOutFile* w, const Write& f, size_t n) {
         zv_jsonObjectOpen(w);
         zv_jsonMemberName(w, "k");
         f(w, n);
         zv_jsonObjectClose(w);
       }},
      {"in a dropped container",
       [](_jsonOutFile* w, const Write& f, size_t n) {
         zv_jsonObjectOpen(w);
         zv_jsonArrayOpen(w);
         f(w, n);
         zv_jsonArrayClose(w);
         zv_jsonObjectClose(w);
       }},
      {"at the root", [](_jsonOutFile* w, const Write& f, size_t n) { f(w, n); }},
  };
  for (const auto& place : places) {
    for (size_t n : {0, 1, 2, 63, 64, 65, 200}) {
      for (bool pretty : {true, false}) {
        for (bool quotes : {true, false}) {
          SCOPED_TRACE(std::string(place.what) + ", " + std::to_string(n) + " numbers" +
                       (pretty ? ", pretty" : ", compact") + (quotes ? ", quoted" : ", bare"));
          LogCapture single_log;
          const std::string want =
              Capture([&](_jsonOutFile* w) { place.place(w, single, n); }, pretty, quotes);
          const std::vector<std::string> want_log = single_log.lines();
          LogCapture run_log;
          EXPECT_EQ(Capture([&](_jsonOutFile* w) { place.place(w, run, n); }, pretty, quotes),
                    want);
          EXPECT_EQ(run_log.lines(), want_log);
        }
      }
    }
  }
  zv_jsonU64Values(nullptr, numbers.data(), 3);  // ignored
}

TEST(JsonOutValues, EmbeddedTree) {
  JsonNode* tree = zv_json_decode("{\"k\":[1,{\"z\":\"q\\\"\"}],\"e\":{}}");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(Capture(
                [&](_jsonOutFile* w) {
                  zv_jsonArrayOpen(w);
                  zv_jsonJsonNode(w, tree);
                  zv_jsonJsonNode(w, nullptr);  // nothing at all
                  zv_jsonArrayClose(w);
                },
                false),
            "[{\"k\":[1,{\"z\":\"q\\\"\"}],\"e\":{}}]");
  const std::string pretty = Capture([&](_jsonOutFile* w) {
    zv_jsonObjectOpen(w);
    zv_jsonNamedJsonNode(w, "tree", tree);
    zv_jsonNamedJsonNode(w, "none", nullptr);  // no dangling member name
    zv_jsonNamedU64Value(w, "after", 1);
    zv_jsonObjectClose(w);
  });
  EXPECT_EQ(pretty,
            "{\n  \"tree\" : {\n  \"k\": [\n    1,\n    {\n      \"z\": \"q\\\"\"\n    }\n  ],\n  \"e\": {}\n},\n"
            "  \"after\" : \"1\"\n}\n");
  ExpectStrictJson(pretty);
  zv_json_delete(tree);
}

// ---- Misuse: logged, and the document stays well formed -----------------------

struct MisuseCase {
  const char* what;
  std::function<void(_jsonOutFile*)> write;
  const char* want;           // compact output
  const char* message;        // logged once
  bool uneven;                // the close reports uneven open/close
};

TEST(JsonOutMisuse, LoggedAndWritingGoesOn) {
  const MisuseCase cases[] = {
      {"two member names",
       [](_jsonOutFile* w) {
         zv_jsonObjectOpen(w);
         zv_jsonMemberName(w, "a");
         zv_jsonMemberName(w, "b");
         zv_jsonU64Value(w, 1);
         zv_jsonObjectClose(w);
       },
       "{\"a\" : 1}", "Two member names in a row.  A value must follow a member name.", false},
      {"value where a member name is due: dropped",
       [](_jsonOutFile* w) {
         zv_jsonObjectOpen(w);
         zv_jsonNamedU64Value(w, "a", 1);
         zv_jsonU64Value(w, 5);
         zv_jsonNamedU64Value(w, "b", 2);
         zv_jsonObjectClose(w);
       },
       "{\"a\" : 1,\"b\" : 2}", "Expected member name before value", false},
      {"container where a member name is due: dropped with its content",
       [](_jsonOutFile* w) {
         zv_jsonObjectOpen(w);
         zv_jsonArrayOpen(w);
         zv_jsonU64Value(w, 7);
         zv_jsonObjectOpen(w);
         zv_jsonNamedU64Value(w, "x", 1);
         zv_jsonObjectClose(w);
         zv_jsonArrayClose(w);
         zv_jsonNamedU64Value(w, "b", 2);
         zv_jsonObjectClose(w);
       },
       "{\"b\" : 2}", "Expected member name before value", false},
      {"close after member name",
       [](_jsonOutFile* w) {
         zv_jsonObjectOpen(w);
         zv_jsonMemberName(w, "a");
         zv_jsonObjectClose(w);
       },
       "{\"a\" : ", "Can't close object after member name.  Value is required.", true},
      {"closing more than was opened",
       [](_jsonOutFile* w) {
         zv_jsonArrayOpen(w);
         zv_jsonArrayClose(w);
         zv_jsonArrayClose(w);
       },
       "[]", "Array not open.  Close failed.", false},
      {"object close inside an array",
       [](_jsonOutFile* w) {
         zv_jsonArrayOpen(w);
         zv_jsonObjectClose(w);
         zv_jsonArrayClose(w);
       },
       "[]", "Object not open.  Close failed.", false},
      {"member name outside an object",
       [](_jsonOutFile* w) {
         zv_jsonArrayOpen(w);
         zv_jsonMemberName(w, "a");
         zv_jsonU64Value(w, 1);
         zv_jsonArrayClose(w);
       },
       "[1]", "Can't add member name outside of an object", false},
      {"second root value",
       [](_jsonOutFile* w) {
         zv_jsonObjectOpen(w);
         zv_jsonObjectClose(w);
         zv_jsonObjectOpen(w);
         zv_jsonObjectClose(w);
       },
       "{}{}", "Can not write a second root value", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    EXPECT_EQ(Capture(c.write, false, false), c.want);
    EXPECT_EQ(log.count(c.message), 1);
    EXPECT_EQ(log.count("Uneven number of object/array open/close operations"), c.uneven ? 1 : 0);
    EXPECT_EQ(static_cast<int>(log.lines().size()), c.uneven ? 2 : 1);
  }
}

TEST(JsonOutMisuse, SixtyFourthNestedOpenStaysEmptyAndTheDocumentStaysWhole) {
  for (bool pretty : {true, false}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    LogCapture log;
    int32_t depth_after_64 = -1;
    const std::string doc = Capture(
        [&](_jsonOutFile* w) {
          for (int i = 0; i < 63; ++i) zv_jsonArrayOpen(w);
          zv_jsonU64Value(w, 1);
          zv_jsonObjectOpen(w);  // the 64th
          depth_after_64 = w->depth;
          zv_jsonNamedU64Value(w, "dropped", 2);
          zv_jsonArrayOpen(w);   // the 65th: dropped too
          zv_jsonArrayClose(w);
          zv_jsonObjectClose(w);
          zv_jsonU64Value(w, 3);
          for (int i = 0; i < 63; ++i) zv_jsonArrayClose(w);
        },
        pretty, false);
    EXPECT_EQ(depth_after_64, 63);
    EXPECT_EQ(log.count("push failed.  Structure is too deeply nested."), 1);
    EXPECT_EQ(log.count("Uneven"), 0);
    EXPECT_EQ(doc.find("dropped"), std::string::npos);
    ExpectStrictJson(doc);
    if (!pretty) {
      EXPECT_EQ(doc, std::string(63, '[') + "1,{},3" + std::string(63, ']'));
    }
  }
}

TEST(JsonOutMisuse, IndentationAtTheDeepestLevel) {
  const std::string doc = Capture([](_jsonOutFile* w) {
    for (int i = 0; i < 63; ++i) zv_jsonArrayOpen(w);
    zv_jsonU64Value(w, 1);
    for (int i = 0; i < 63; ++i) zv_jsonArrayClose(w);
  });
  EXPECT_NE(doc.find("\n" + std::string(126, ' ') + "\"1\"\n"), std::string::npos);
  ExpectStrictJson(doc);
}

TEST(JsonOutMisuse, NullWriterIsIgnored) {
  zv_jsonOutfilePrettyPrint(nullptr, 0);
  zv_jsonOutfileUseQuotes(nullptr, 0);
  zv_jsonObjectOpen(nullptr);
  zv_jsonMemberName(nullptr, "a");
  zv_jsonU64Value(nullptr, 1);
  zv_jsonEscapeStringValue(nullptr, "x");
  zv_jsonJsonNode(nullptr, nullptr);
  zv_jsonObjectClose(nullptr);
  zv_closeJsonOutfile(nullptr);
}

// ---- Creation -----------------------------------------------------------------------

class JsonOutFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/json_out_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    unlink((dir_ + "/out.json").c_str());
    rmdir(dir_.c_str());
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(JsonOutFiles, OpenCreatesTruncatesWithMode0664) {
  const std::string path = dir_ + "/out.json";
  const mode_t saved = umask(0);
  _jsonOutFile* w = zv_openJsonOutfile(path.c_str());
  umask(saved);
  ASSERT_NE(w, nullptr);
  zv_jsonArrayOpen(w);
  zv_jsonU64Value(w, 1);
  zv_jsonArrayClose(w);
  zv_closeJsonOutfile(w);
  EXPECT_EQ(Read(path), "[\n  \"1\"\n]\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  // An existing file is truncated.
  {
    std::ofstream old(path);
    old << "a much longer earlier content";
  }
  w = zv_openJsonOutfile(path.c_str());
  ASSERT_NE(w, nullptr);
  zv_closeJsonOutfile(w);
  EXPECT_EQ(Read(path), "\n");
}

TEST_F(JsonOutFiles, CreateMakesOnlyANewFileWithExactlyItsMode) {
  const std::string path = dir_ + "/out.json";
  const std::string target = dir_ + "/target";
  const mode_t saved = umask(0077);  // the mode is exact whatever the umask
  _jsonOutFile* w = zv_createJsonOutfile(path.c_str(), 0660);
  umask(saved);
  ASSERT_NE(w, nullptr);
  zv_jsonOutfilePrettyPrint(w, 0);
  zv_jsonStringValue(w, "x");
  zv_closeJsonOutfile(w);
  EXPECT_EQ(Read(path), "\"x\"");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  LogCapture log;
  // An existing file is neither opened nor truncated.
  EXPECT_EQ(zv_createJsonOutfile(path.c_str(), 0660), nullptr);
  EXPECT_EQ(Read(path), "\"x\"");
  // A link planted at the name is not followed, dangling or not.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(zv_createJsonOutfile(path.c_str(), 0660), nullptr);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  {
    std::ofstream t(target);
    t << "keep";
  }
  EXPECT_EQ(zv_createJsonOutfile(path.c_str(), 0660), nullptr);
  EXPECT_EQ(Read(target), "keep");
  EXPECT_EQ(log.count("open failed"), 3);
  unlink(target.c_str());
}

TEST_F(JsonOutFiles, CreationFailures) {
  LogCapture log;
  EXPECT_EQ(zv_openJsonOutfile((dir_ + "/missing/out.json").c_str()), nullptr);
  EXPECT_EQ(log.count("open failed"), 1);
  EXPECT_EQ(zv_jsonOutfileFromFile(nullptr), nullptr);
  EXPECT_EQ(log.count("dup failed"), 1);
  EXPECT_EQ(zv_jsonOutfileFromFileDesc(-1), nullptr);
  EXPECT_EQ(log.count("dup failed"), 2);
}

TEST_F(JsonOutFiles, FromFileDescLeavesTheCallersDescriptorOpen) {
  const std::string path = dir_ + "/out.json";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  _jsonOutFile* w = zv_jsonOutfileFromFileDesc(fd);
  ASSERT_NE(w, nullptr);
  zv_jsonOutfilePrettyPrint(w, 0);
  zv_jsonStringValue(w, "x");
  zv_closeJsonOutfile(w);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);
  EXPECT_EQ(Read(path), "\"x\"");
}

TEST_F(JsonOutFiles, WriteErrorsAreLogged) {
  FILE* full = fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  LogCapture log;
  _jsonOutFile* w = zv_jsonOutfileFromFile(full);
  ASSERT_NE(w, nullptr);
  zv_jsonArrayOpen(w);
  for (int i = 0; i < 2000; ++i) zv_jsonU64Value(w, 123456789);  // more than the 4096-byte buffer
  zv_jsonArrayClose(w);
  zv_closeJsonOutfile(w);
  EXPECT_GE(log.count("error zv_jsonWriteNumericValue"), 1);
  EXPECT_EQ(log.count("close failed"), 1);
}

}  // namespace
