#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// The compact form of node, or "<null>" when there is none.
std::string Compact(const JsonNode* node) {
  JsonText text(zv_json_encode(node));
  return text ? std::string(text.get()) : std::string("<null>");
}

std::string Checked(const JsonNode* node) {
  char message[256] = "";
  return zv_json_check(node, message) ? std::string("ok") : std::string(message);
}

TEST(JsonDecode, GrammarTable) {
  const struct {
    const char* text;
    const char* want;  // compact form of the result; nullptr: refused
  } cases[] = {
      {"  {}  ", "{}"},
      {" [ 1 , 2 ]\r\n\t", "[1,2]"},
      {"{} x", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"1 2", nullptr},
      {"\f1", nullptr},  // form feed is not a blank
      {"\v1", nullptr},
      // numbers
      {"01", nullptr},
      {"-0.5E+3", "-500"},
      {"0", "0"},
      {"-0", "-0"},
      {"1e5", "100000"},
      {"2.5e-1", "0.25"},
      {"1e", nullptr},
      {"1.", nullptr},
      {".5", nullptr},
      {"+1", nullptr},
      {"-", nullptr},
      {"0x10", nullptr},
      {"Infinity", nullptr},
      {"NaN", nullptr},
      {"1e999", "null"},  // out of range: an infinity, which has no JSON form
      // words
      {"[true,false,null]", "[true,false,null]"},
      {"tru", nullptr},
      {"truex", nullptr},
      {"nul", nullptr},
      {"True", nullptr},
      // strings and escapes
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u0000\"", nullptr},
      {"\"\\u00e9\"", "\"\xC3\xA9\""},
      {"\"\\u00E9\\u0041\\u20AC\"", "\"\xC3\xA9" "A\xE2\x82\xAC\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\uDE00\"", nullptr},
      {"\"\\uD83D\"", nullptr},
      {"\"\\uD83Dx\"", nullptr},
      {"\"\\uD83D\\u0041\"", nullptr},
      {"\"\\u12\"", nullptr},
      {"\"\\x\"", nullptr},
      {"\"\\'\"", nullptr},
      {"\"a\tb\"", nullptr},  // raw control character
      {"\"\x7F\"", "\"\x7F\""},
      {"\"abc", nullptr},
      {"\"abc\\", nullptr},
      // UTF-8 inside strings
      {"\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
      {"\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\""},
      {"\"\xFF\"", nullptr},
      {"\"\xC0\xAF\"", nullptr},      // overlong
      {"\"\xE0\x80\xAF\"", nullptr},  // overlong
      {"\"\xED\xA0\x80\"", nullptr},  // surrogate
      {"\"\xF4\x90\x80\x80\"", nullptr},  // above U+10FFFF
      {"\"\xE2\x82\"", nullptr},      // cut sequence
      {"\"\x80\"", nullptr},          // lone continuation
      // containers
      {"[1,2,]", nullptr},
      {"[,1]", nullptr},
      {"[1 2]", nullptr},
      {"[", nullptr},
      {"[1,", nullptr},
      {"{", nullptr},
      {"{\"a\":1,}", nullptr},
      {"{\"a\" 1}", nullptr},
      {"{a:1}", nullptr},
      {"{\"a\":}", nullptr},
      {"{\"a\":1 \"b\":2}", nullptr},
      {"{1:2}", nullptr},
      {"{ \"a\" : [ { } , [ ] ] }", "{\"a\":[{},[]]}"},
      {"\"top\"", "\"top\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonTree root(zv_json_decode(c.text));
    EXPECT_EQ(zv_json_validate(c.text), c.want ? 1 : 0);
    if (!c.want) {
      EXPECT_EQ(root, nullptr);
      continue;
    }
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Checked(root.get()), "ok");
    EXPECT_EQ(Compact(root.get()), c.want);
  }
  EXPECT_EQ(zv_json_decode(nullptr), nullptr);
  EXPECT_EQ(zv_json_validate(nullptr), 0);
}

TEST(JsonDecode, NumberValueAndKinds) {
  JsonTree root(zv_json_decode("[-0.5E+3, \"s\", true, null, {}]"));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->tag, JSON_ARRAY);
  JsonNode* number = zv_json_find_element(root.get(), 0);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->tag, JSON_NUMBER);
  EXPECT_EQ(number->number_, -500.0);
  EXPECT_EQ(zv_json_find_element(root.get(), 1)->tag, JSON_STRING);
  EXPECT_EQ(zv_json_find_element(root.get(), 2)->bool_, 1u);
  EXPECT_EQ(zv_json_find_element(root.get(), 3)->tag, JSON_NULL);
  EXPECT_EQ(zv_json_find_element(root.get(), 4)->tag, JSON_OBJECT);
  EXPECT_EQ(zv_json_find_element(root.get(), 5), nullptr);
  EXPECT_EQ(zv_json_find_element(root.get(), -1), nullptr);
  EXPECT_EQ(zv_json_find_element(number, 0), nullptr);
  EXPECT_EQ(zv_json_first_child(number), nullptr);
  EXPECT_EQ(zv_json_first_child(nullptr), nullptr);
  EXPECT_EQ(zv_json_first_child(root.get()), number);
}

TEST(JsonDecode, NestingIsCappedAtMaxDepth) {
  const struct {
    char open, close;
    int depth;
    bool ok;
  } cases[] = {
      {'[', ']', ZV_JSON_MAX_DEPTH, true},
      {'[', ']', ZV_JSON_MAX_DEPTH + 1, false},
      {'[', ']', 1000000, false},  // would exhaust the stack without the cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string text(static_cast<size_t>(c.depth), c.open);
    text.append(static_cast<size_t>(c.depth), c.close);
    JsonTree root(zv_json_decode(text.c_str()));
    EXPECT_EQ(root != nullptr, c.ok);
    EXPECT_EQ(zv_json_validate(text.c_str()), c.ok ? 1 : 0);
    if (root) {
      EXPECT_EQ(Compact(root.get()), text);
    }
  }
  // Objects count the same way.
  std::string objects;
  for (int i = 0; i < ZV_JSON_MAX_DEPTH; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(ZV_JSON_MAX_DEPTH, '}');
  EXPECT_EQ(zv_json_validate(objects.c_str()), 1);
  std::string deeper = "[" + objects + "]";
  EXPECT_EQ(zv_json_validate(deeper.c_str()), 0);
}

TEST(JsonDecode, DuplicateKeysAreKeptAndLookupFindsFirst) {
  JsonTree root(zv_json_decode("{\"a\":1,\"b\":2,\"a\":3}"));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Compact(root.get()), "{\"a\":1,\"b\":2,\"a\":3}");
  JsonNode* a = zv_json_find_member(root.get(), "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->number_, 1.0);
  EXPECT_EQ(zv_json_find_member(root.get(), "c"), nullptr);
  EXPECT_EQ(zv_json_find_member(root.get(), nullptr), nullptr);
  EXPECT_EQ(zv_json_find_member(a, "a"), nullptr);
}

TEST(JsonDecode, DecodeStringAndIsValid) {
  JsonTree root(zv_json_decode("[\"\", \"x\", 5]"));
  ASSERT_NE(root, nullptr);
  const struct {
    int index;
    int want;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}, {9, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    JsonNode* node = zv_json_find_element(root.get(), c.index);
    char sentinel = 0;
    char* out = &sentinel;
    EXPECT_EQ(zv_json_decode_string(node, &out), c.want);
    EXPECT_EQ(json_is_valid(node), c.want == 1);
    if (c.want) {
      EXPECT_STREQ(out, "x");
      EXPECT_NE(out, node->string_);
      free(out);
    } else {
      EXPECT_EQ(out, &sentinel);  // untouched
    }
  }
  EXPECT_EQ(zv_json_decode_string(zv_json_find_element(root.get(), 1), nullptr), 0);
}

TEST(JsonBuild, LinkingAndUnlinkingKeepTheInvariants) {
  JsonTree array(zv_json_mkarray());
  JsonNode* one = zv_json_mknumber(1);
  JsonNode* two = zv_json_mkstring("two");
  JsonNode* zero = zv_json_mkbool(7);
  zv_json_append_element(array.get(), one);
  zv_json_append_element(array.get(), two);
  zv_json_prepend_element(array.get(), zero);
  zv_json_append_element(array.get(), zv_json_mknull());
  EXPECT_EQ(Compact(array.get()), "[true,1,\"two\",null]");
  EXPECT_EQ(Checked(array.get()), "ok");

  // Take out the middle, the first and the last node.
  zv_json_remove_from_parent(one);
  EXPECT_EQ(one->parent, nullptr);
  EXPECT_EQ(Compact(array.get()), "[true,\"two\",null]");
  zv_json_remove_from_parent(zero);
  zv_json_delete(array->tail);
  EXPECT_EQ(Compact(array.get()), "[\"two\"]");
  EXPECT_EQ(array->head, two);
  EXPECT_EQ(array->tail, two);
  EXPECT_EQ(Checked(array.get()), "ok");
  zv_json_remove_from_parent(one);  // no parent: left alone
  zv_json_delete(one);
  zv_json_delete(zero);

  JsonTree object(zv_json_mkobject());
  zv_json_append_member(object.get(), "b", zv_json_mknumber(2));
  zv_json_prepend_member(object.get(), "a", zv_json_mkstring(nullptr));
  // Moving a member of one container into another takes it out first.
  zv_json_append_member(object.get(), "moved", two);
  EXPECT_EQ(Compact(array.get()), "[]");
  EXPECT_EQ(Compact(object.get()), "{\"a\":\"\",\"b\":2,\"moved\":\"two\"}");
  zv_json_append_element(array.get(), two);  // its key goes with it
  EXPECT_EQ(two->key, nullptr);
  EXPECT_EQ(Checked(object.get()), "ok");
  EXPECT_EQ(Checked(array.get()), "ok");

  // A container never goes inside itself or its own children.
  JsonNode* inner = zv_json_mkarray();
  zv_json_append_member(object.get(), "inner", inner);
  zv_json_append_element(inner, object.get());
  zv_json_append_element(inner, inner);
  JsonTree stray(zv_json_mknull());
  zv_json_append_element(object.get(), stray.get());  // wrong kind: nothing happens
  EXPECT_EQ(stray->parent, nullptr);
  EXPECT_EQ(Compact(object.get()), "{\"a\":\"\",\"b\":2,\"inner\":[]}");
  EXPECT_EQ(Checked(object.get()), "ok");
}

TEST(JsonEncode, StringEscapingTable) {
  const struct {
    const char* text;
    unsigned long length;
    const char* want;
  } cases[] = {
      {"a\xFF" "b", 0, "\"a\xEF\xBF\xBD" "b\""},
      {"a\0b", 3, "\"a\""},
      {"a\0b", 0, "\"a\""},
      {"abc", 2, "\"ab\""},
      {"\x01", 0, "\"\\u0001\""},
      {"\x1F", 0, "\"\\u001F\""},
      {"\x7F", 0, "\"\x7F\""},
      {"\"\\/\b\f\n\r\t", 0, "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", 0, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xE2\x82", 2, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // sequence cut by the length
      {"\xE2\x82\xAC", 2, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", 0, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"", 0, "\"\""},
      {nullptr, 0, "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    JsonText literal(zv_json_encode_string(c.text, c.length));
    ASSERT_NE(literal, nullptr);
    EXPECT_EQ(std::string(literal.get()), c.want);
    JsonText value(zv_json_encode_string_value(c.text, c.length));
    ASSERT_NE(value, nullptr);
    std::string want(c.want);
    EXPECT_EQ(std::string(value.get()), want.substr(1, want.size() - 2));
  }
  // A long text grows the buffer many times.
  std::string long_text(100000, 'x');
  JsonText literal(zv_json_encode_string(long_text.c_str(), 0));
  EXPECT_EQ(strlen(literal.get()), long_text.size() + 2);
}

TEST(JsonEncode, NumbersTable) {
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {NAN, "null"},       {INFINITY, "null"},           {-INFINITY, "null"},
      {0.1, "0.1"},        {1e20, "1e+20"},              {-0.0, "-0"},
      {123, "123"},        {1.0 / 3, "0.3333333333333333"}, {1e-7, "1e-07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    JsonTree node(zv_json_mknumber(c.value));
    EXPECT_EQ(Compact(node.get()), c.want);
  }
}

TEST(JsonEncode, IndentedForm) {
  const struct {
    const char* text;
    const char* space;
    const char* want;
  } cases[] = {
      {"[1,[2]]", "  ", "[\n  1,\n  [\n    2\n  ]\n]"},
      {"{}", "\t", "{}"},
      {"{}", "", "{}"},
      {"{\"a\":1,\"b\":[],\"c\":{\"d\":null}}", "  ",
       "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {\n    \"d\": null\n  }\n}"},
      {"\"x\\n\"", "  ", "\"x\\n\""},
      {"[1,[2]]", nullptr, "[1,[2]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonTree root(zv_json_decode(c.text));
    ASSERT_NE(root, nullptr);
    JsonText text(zv_json_stringify(root.get(), c.space));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), c.want);
  }
  EXPECT_EQ(zv_json_stringify(nullptr, "  "), nullptr);
  JsonNode bad{};
  bad.tag = 9;
  JsonText nothing(zv_json_encode(&bad));
  EXPECT_STREQ(nothing.get(), "");
}

// Hand-linked trees on the stack, so that broken links never reach free().
TEST(JsonCheck, ReportsTheFirstBrokenInvariant) {
  struct Tree {
    JsonNode root{}, a{}, b{}, c{};
    char good_key[2] = "k";
    char bad_text[2] = "\xC3";
    char text[2] = "s";
    Tree() {  // root = [a, b, c], all null
      root.tag = JSON_ARRAY;
      for (JsonNode* n : {&a, &b, &c}) n->parent = &root;
      root.head = &a;
      root.tail = &c;
      a.next = &b;
      b.prev = &a;
      b.next = &c;
      c.prev = &b;
    }
  };
  const struct {
    const char* name;
    void (*breaks)(Tree&);
    const char* want;
  } cases[] = {
      {"intact", [](Tree&) {}, "ok"},
      {"bad key", [](Tree& t) { t.root.key = t.bad_text; }, "key contains invalid UTF-8"},
      {"bad tag", [](Tree& t) { t.b.tag = 6; }, "tag is invalid (6)"},
      {"bad bool",
       [](Tree& t) {
         t.b.tag = JSON_BOOL;
         t.b.bool_ = 2;
       },
       "bool_ is neither false (0) nor true (1)"},
      {"null string", [](Tree& t) { t.b.tag = JSON_STRING; }, "string_ is NULL"},
      {"bad string",
       [](Tree& t) {
         t.b.tag = JSON_STRING;
         t.b.string_ = t.bad_text;
       },
       "string_ contains invalid UTF-8"},
      {"tail only", [](Tree& t) { t.root.head = nullptr; }, "head is NULL, but tail is not"},
      {"head only", [](Tree& t) { t.root.tail = nullptr; }, "tail is NULL, but head is not"},
      {"head prev", [](Tree& t) { t.a.prev = &t.c; }, "First child's prev pointer is not NULL"},
      {"own child", [](Tree& t) { t.root.head = &t.root; }, "node is its own child"},
      {"self cycle", [](Tree& t) { t.a.next = &t.a; }, "child->next == child (cycle)"},
      {"head cycle", [](Tree& t) { t.c.next = &t.a; }, "child->next == head (cycle)"},
      {"parent", [](Tree& t) { t.b.parent = nullptr; }, "child does not point back to parent"},
      {"back link", [](Tree& t) { t.c.prev = &t.a; }, "child->next does not point back to child"},
      {"element key", [](Tree& t) { t.b.key = t.good_key; }, "Array element's key is not NULL"},
      {"member key",
       [](Tree& t) {
         t.root.tag = JSON_OBJECT;
         t.a.key = t.good_key;
       },
       "Object member's key is NULL"},
      {"tail", [](Tree& t) { t.root.tail = &t.b; },
       "tail does not match pointer found by starting at head and following next links"},
      {"nested",
       [](Tree& t) {
         t.b.tag = JSON_ARRAY;
         t.b.head = &t.root;  // not null, with tail null
       },
       "tail is NULL, but head is not"},
      {"string ok",
       [](Tree& t) {
         t.b.tag = JSON_STRING;
         t.b.string_ = t.text;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    c.breaks(tree);
    EXPECT_EQ(Checked(&tree.root), c.want);
    EXPECT_EQ(zv_json_check(&tree.root, nullptr), strcmp(c.want, "ok") == 0 ? 1 : 0);
  }
  EXPECT_EQ(zv_json_check(nullptr, nullptr), 1);
}

TEST(JsonRoundTrip, DecodedTreeEncodesBackToTheSameText) {
  const char* texts[] = {
      "{\"name\":\"disk \xE2\x82\xAC\",\"values\":[1,2.5,-3e-05,true,false,null],"
      "\"nested\":{\"empty\":{},\"list\":[[],[{}]]}}",
      "[\"\\u0001\\u001F\\\"\\\\\"]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    JsonTree root(zv_json_decode(text));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Compact(root.get()), text);
    JsonText indented(zv_json_stringify(root.get(), "  "));
    JsonTree again(zv_json_decode(indented.get()));
    EXPECT_EQ(Compact(again.get()), text);
  }
}

}  // namespace
