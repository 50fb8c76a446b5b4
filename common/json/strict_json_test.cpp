#include "common/json/strict_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnex::json {
namespace {

Json parsed(std::string_view text) {
  auto r = parse_strict(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Json();
}

TEST(ParseStrict, AcceptsDocuments) {
  EXPECT_EQ(parsed(R"({"a":1,"b":[true,null,"x"],"c":{"a":2}})"),
            Json({{"a", 1}, {"b", {true, nullptr, "x"}}, {"c", {{"a", 2}}}}));
  EXPECT_EQ(parsed(" 2.5 "), Json(2.5));
  EXPECT_EQ(parsed("{}\r\n\t \n"), Json::object());
  EXPECT_EQ(parsed("\"a\\u0000b\" "), Json(std::string("a\0b", 3)));
  // The same key in different objects is no duplicate.
  EXPECT_EQ(parsed(R"([{"a":1},{"a":2}])").size(), 2u);
  auto ordered = parse_strict_ordered(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(ParseStrict, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"phase":"a","phase":"b"})", "duplicate field `phase`"},
      {R"({"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"([{"k":1,"j":{},"k":2}])", "duplicate field `k`"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 10"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"trux", "expected ident at line 1 column 4"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"// c\n{}", "expected value at line 1 column 1"},
      // Only white space may follow the value: a NUL byte is no end of the text, nor is anything after it.
      {std::string("123\0", 4), "trailing characters at line 1 column 4"},
      {std::string("{\"a\":1}\0", 8), "trailing characters at line 1 column 8"},
      {std::string("\"ab\"\0", 5), "trailing characters at line 1 column 5"},
      {std::string("[1] \n\0", 6), "trailing characters at line 2 column 1"},
      {std::string("1\0{\"x\":[", 8), "trailing characters at line 1 column 2"},
      {std::string("7\0\xff garbage", 11), "trailing characters at line 1 column 2"},
      {std::string("[1,\0]", 5), "expected value at line 1 column 4"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"true false", "trailing characters at line 1 column 6"},
      {"\"a b\" \"c\"", "trailing characters at line 1 column 7"},
      {"[\"]\\\"\"]\n  tru", "trailing characters at line 2 column 3"},
      {"-1.5e+3x", "trailing characters at line 1 column 8"},
      {"01", "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ParseStrict, NestingLimit) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_strict(ok).ok());
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded");
}

// One named object may let a repeated key keep its last value; every other object still refuses one.
TEST(ParseStrict, RepeatedKeysKeepTheLastValueOnlyWhereAllowed) {
  const ParseOptions platforms{{"platforms"}};
  struct Case {
    const char* text;
    const char* result;  // the compact document, or the error
  } cases[] = {
      {R"({"platforms":{"a":1,"b":2,"a":3}})", R"({"platforms":{"a":3,"b":2}})"},
      {R"({"platforms":{"a":{"x":1},"a":{"y":2}}})", R"({"platforms":{"a":{"y":2}}})"},
      {R"({"platforms":{"a":{"x":1,"x":2}}})", "duplicate field `x`"},
      {R"({"platforms":{},"platforms":{}})", "duplicate field `platforms`"},
      {R"({"other":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"({"other":{"platforms":{"a":1,"a":2}}})", "duplicate field `a`"},
      {R"([{"platforms":{"a":1,"a":2}}])", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text, platforms);
    EXPECT_EQ(r.ok() ? r->dump() : r.error(), c.result) << c.text;
  }
  EXPECT_EQ(parse_strict(R"({"platforms":{"a":1,"a":2}})").error(), "duplicate field `a`");
}

TEST(Describe, ValuesInTheWordsOfTheErrorTexts) {
  struct Case {
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {Json(22), "integer `22`"},
      {Json(-1), "integer `-1`"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {Json(std::numeric_limits<std::int64_t>::min()), "integer `-9223372036854775808`"},
      {Json(2.5), "floating point `2.5`"},
      {Json(20.0), "floating point `20.0`"},
      {Json(-0.5), "floating point `-0.5`"},
      {Json(0.0), "floating point `0.0`"},
      {Json(1e16), "floating point `1e16`"},
      {Json(1234567890123456.0), "floating point `1234567890123456.0`"},
      {Json(1.5e20), "floating point `1.5e20`"},
      {Json(0.0001), "floating point `0.0001`"},
      {Json(1e-7), "floating point `1e-7`"},
      {Json("abc"), "string \"abc\""},
      {Json("a\"b\n"), R"(string "a\"b\n")"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(nullptr), "null"},
      {Json::object(), "map"},
      {Json::array(), "sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.text) << c.value.dump();
}

TEST(ValueReaders, TypeAndRangeErrors) {
  struct Case {
    std::string json;
    std::function<std::string(const Json&)> read;  // "" on success, else the error text
    std::string error;
  };
  auto err_of = [](auto r) { return r.ok() ? std::string() : r.error(); };
  auto str = [&](const Json& v) { return err_of(read_string(v)); };
  auto boolean = [&](const Json& v) { return err_of(read_bool(v)); };
  auto u8 = [&](const Json& v) { return err_of(read_u8(v)); };
  auto u32 = [&](const Json& v) { return err_of(read_u32(v)); };
  auto u64 = [&](const Json& v) { return err_of(read_u64(v)); };
  auto i32 = [&](const Json& v) { return err_of(read_i32(v)); };
  auto i64 = [&](const Json& v) { return err_of(read_i64(v)); };
  auto f64 = [&](const Json& v) { return err_of(read_f64(v)); };
  auto texts = [&](const Json& v) { return err_of(read<std::vector<std::string>>(v)); };
  const Case cases[] = {
      {R"("abc")", str, ""},
      {"22", str, "invalid type: integer `22`, expected a string"},
      {"null", str, "invalid type: null, expected a string"},
      {"{}", str, "invalid type: map, expected a string"},
      {"[]", str, "invalid type: sequence, expected a string"},
      {"true", boolean, ""},
      {R"("true")", boolean, R"(invalid type: string "true", expected a boolean)"},
      {"255", u8, ""},
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"0", u32, ""},
      {"4294967295", u32, ""},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"2.5", u32, "invalid type: floating point `2.5`, expected u32"},
      {"20.0", u32, "invalid type: floating point `20.0`, expected u32"},
      {R"("7")", u32, R"(invalid type: string "7", expected u32)"},
      {"18446744073709551615", u64, ""},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"1e3", u64, "invalid type: floating point `1000.0`, expected u64"},
      {"-2147483648", i32, ""},
      {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32"},
      {"2147483648", i32, "invalid value: integer `2147483648`, expected i32"},
      {"-9223372036854775808", i64, ""},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"20", f64, ""},
      {"-1.5", f64, ""},
      {"false", f64, "invalid type: boolean `false`, expected f64"},
      {R"(["a","b"])", texts, ""},
      {R"(["a",1])", texts, "invalid type: integer `1`, expected a string"},
      {R"("a")", texts, R"(invalid type: string "a", expected a sequence)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(parsed(c.json)), c.error) << c.json;
  EXPECT_EQ(read_i32(parsed("-2147483648")).value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read_i64(parsed("-9223372036854775808")).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_f64(parsed("20")).value(), 20.0);
  EXPECT_EQ(read<std::optional<std::uint32_t>>(parsed("null")).value(), std::nullopt);
}

// Two records shaped like the program's own: a nested record, required, optional and defaulted fields.
struct Progress {
  std::uint32_t percentage = 0;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
struct Status {
  std::string phase;
  std::optional<std::string> notes;
  std::optional<Progress> progress;
  bool blocking = false;
  std::vector<std::string> hosts{"default"};
};

const RecordReader<Progress>& progress_reader() {
  static const auto r = record<Progress>("Progress", required("percentage", &Progress::percentage),
                                         required("downloadedBytes", &Progress::downloaded),
                                         optional("totalBytes", &Progress::total));
  return r;
}
const RecordReader<Status>& status_reader() {
  static const auto r = record<Status>(
      "Status", required("phase", &Status::phase), optional("notes", &Status::notes),
      optional("progress", &Status::progress, progress_reader()),
      defaulted("blocking", &Status::blocking), defaulted("hosts", &Status::hosts));
  return r;
}

std::string status_error(std::string_view text) {
  auto r = status_reader().read(parsed(text));
  return r.ok() ? std::string() : r.error();
}

TEST(RecordReader, ObjectForm) {
  auto r = status_reader().read(parsed(
      R"({"phase":"idle","notes":null,"unknown":[1],"progress":{"percentage":5,"downloadedBytes":10}})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->phase, "idle");
  EXPECT_FALSE(r->notes.has_value());
  ASSERT_TRUE(r->progress.has_value());
  EXPECT_EQ(r->progress->percentage, 5u);
  EXPECT_FALSE(r->progress->total.has_value());
  EXPECT_FALSE(r->blocking);
  EXPECT_EQ(r->hosts, std::vector<std::string>{"default"});  // a defaulted field keeps the record's default
}

TEST(RecordReader, ErrorTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", "missing field `phase`"},
      {R"({"Phase":"idle"})", "missing field `phase`"},  // names match exactly
      {R"({"phase":22})", "invalid type: integer `22`, expected a string"},
      {R"({"phase":null})", "invalid type: null, expected a string"},
      {R"({"phase":"a","blocking":null})", "invalid type: null, expected a boolean"},
      {R"({"phase":"a","blocking":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"phase":"a","progress":{"percentage":-1,"downloadedBytes":0}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"phase":"a","progress":{"percentage":1}})", "missing field `downloadedBytes`"},
      {R"({"phase":"a","progress":7})", "invalid type: integer `7`, expected struct Progress"},
      {R"("idle")", R"(invalid type: string "idle", expected struct Status)"},
      {"null", "invalid type: null, expected struct Status"},
      // Array form: required and optional positions must be there; defaulted trailing ones may be left out.
      {R"([])", "invalid length 0, expected struct Status with 5 elements"},
      {R"(["idle"])", "invalid length 1, expected struct Status with 5 elements"},
      {R"(["idle",null,null])", ""},
      {R"(["idle",null,null,true,["h"]])", ""},
      {R"(["idle",null,null,true,["h"],1])", "invalid length 6, expected fewer elements in array"},
      {R"(["idle",null,[1]])", "invalid length 1, expected struct Progress with 3 elements"},
      {R"(["idle",null,[1,2,null]])", ""},
      {R"([7])", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_error(c.json), c.error) << c.json;
}

TEST(RecordReader, ArrayFormCanBeRefused) {
  const auto reader = record_object_only<Progress>("Progress", required("percentage", &Progress::percentage));
  auto r = reader.read(parsed("[1]"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: sequence, expected struct Progress");
  EXPECT_TRUE(reader.read(parsed(R"({"percentage":1})")).ok());
}

}  // namespace
}  // namespace varnex::json
