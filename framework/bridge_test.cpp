/*
 * Checks the text formats of the bridge without a web view: messages parsed from literals, answers
 * parsed back as JSON, base64 in both directions, and the event script searched as a string. No
 * page script is run here. The nesting cases take their limit from the strict reader's constant,
 * so they follow when it changes.
 */
#include "framework/bridge.h"

#include <gtest/gtest.h>

#include "common/json/strict_json.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace varnex::framework {
namespace {

TEST(BridgeMessage, ReadsJsonAndRawCalls) {
  auto m = parse_bridge_message(R"({"id":1,"cmd":"greet","args":{"name":"Ana"}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->cmd, "greet");
  EXPECT_EQ(m->args["name"], "Ana");
  EXPECT_FALSE(m->raw);

  m = parse_bridge_message(R"({"id":2,"cmd":"plugin:app|version"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->args, nlohmann::json::object());

  m = parse_bridge_message(R"({"id":3,"cmd":"upload","raw":true,"body":"AP8B"})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(m->raw);
  // The explicit length is needed because the first byte is NUL, where a string built from the
  // literal alone would end.
  EXPECT_EQ(m->body, std::string("\x00\xff\x01", 3));
  EXPECT_TRUE(m->args.is_null());

  for (const char* bad : {"", "nope", "[]", R"({"id":1})", R"({"cmd":""})", R"({"cmd":5})",
                          R"({"cmd":"x","raw":true})", R"({"cmd":"x","raw":true,"body":"A"})"})
    EXPECT_FALSE(parse_bridge_message(bad).ok()) << bad;
}

// Any page with the bridge can send a message nested without end; the reader stops at the strict reader's depth
// (the message object itself is one level) and the call is refused, instead of the next walk over the value
// running off the stack.
TEST(BridgeMessage, NestingIsBoundedByTheStrictReader) {
  // Depth is made of arrays only, opened and closed in equal number, so the text is valid JSON and
  // nothing but its depth can have it refused.
  auto message = [](std::size_t args_depth) {
    return R"({"id":7,"cmd":"greet","args":)" + std::string(args_depth, '[') + std::string(args_depth, ']') + "}";
  };
  struct Case {
    const char* what;
    std::size_t args_depth;
    bool accepted;
  } cases[] = {
      {"at the limit", json::kMaxDepth - 1, true},
      {"one level past it", json::kMaxDepth, false},
      {"100,000 levels", 100000, false},
  };
  for (const auto& c : cases) {
    auto m = parse_bridge_message(message(c.args_depth));
    EXPECT_EQ(m.ok(), c.accepted) << c.what;
    if (c.accepted) {
      // Shows that an accepted value arrives whole and is not cut at the limit.
      EXPECT_EQ(json::nesting_depth(m->args), c.args_depth) << c.what;
    } else {
      EXPECT_EQ(m.error(), "invalid bridge message: recursion limit exceeded") << c.what;
    }
  }
}

// A key given twice inside an argument is noted for that argument, so its reader can refuse it; the message
// itself still reads, with the last value, as before.
TEST(BridgeMessage, NotesKeysRepeatedInsideAnArgument) {
  // The whole fault map is compared, so an extra entry fails as well. The last three cases expect
  // none: the same key in two sibling arguments, a repeat outside args, and a fault in an "args"
  // that a later one replaces.
  struct Case {
    const char* text;
    std::map<std::string, std::string, std::less<>> faults;
  } cases[] = {
      {R"({"cmd":"c","args":{"status":{"phase":"a","phase":"b"},"other":1}})", {{"status", "duplicate field `phase`"}}},
      {R"({"cmd":"c","args":{"status":{"p":{"x":1,"x":2}}}})", {{"status", "duplicate field `x`"}}},
      {R"({"cmd":"c","args":{"status":[{"a":1,"a":1}],"n":{"b":1,"b":2,"c":1,"c":2}}})",
       {{"status", "duplicate field `a`"}, {"n", "duplicate field `b`"}}},
      {R"({"cmd":"c","args":{"path":"a","path":"b"}})", {{"path", "duplicate field `path`"}}},
      {R"({"cmd":"c","args":{"a":{"x":1},"b":{"x":1}}})", {}},
      {R"({"cmd":"c","cmd":"d","args":{}})", {}},
      {R"({"cmd":"c","args":{"a":{"x":1,"x":2}},"args":{"b":1}})", {}},
  };
  for (const auto& c : cases) {
    auto m = parse_bridge_message(c.text);
    ASSERT_TRUE(m.ok()) << c.text;
    EXPECT_EQ(m->arg_faults, c.faults) << c.text;
  }
  auto m = parse_bridge_message(R"({"cmd":"c","args":{"status":{"phase":"a","phase":"b"}}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->args["status"]["phase"], "b");
}

TEST(BridgeAnswer, IsWhatThePageReads) {
  // Compared as parsed values, so spacing and key order in the answer text are free to change.
  EXPECT_EQ(nlohmann::json::parse(encode_answer(true, R"({"a":1})")), (nlohmann::json{{"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(nlohmann::json::parse(encode_answer(true, "")), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(nlohmann::json::parse(encode_answer(false, "Command x not found \"q\"")),
            (nlohmann::json{{"ok", false}, {"error", "Command x not found \"q\""}}));
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // The string grows by one byte per turn, from empty to 299 bytes, so all three tail lengths of
  // the encoder occur many times.
  for (int i = 0; i < 300; ++i) {
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << i;
    EXPECT_EQ(*decoded, bytes) << i;
    // 37 is odd, so i * 37 runs through all 256 byte values within 256 turns, NUL and the high
    // ones included.
    bytes += static_cast<char>(i * 37);
  }
  EXPECT_EQ(base64_encode("Man"), "TWFu");
  EXPECT_EQ(base64_encode("Ma"), "TWE=");
  // In order: a length that is no multiple of four, a character after padding, padding in the
  // second place, characters outside the alphabet, and padding before the last group.
  for (const char* bad : {"TWE", "TW=u", "T===", "@@@@", "TWE=TWFu"}) EXPECT_FALSE(base64_decode(bad).ok()) << bad;
}

TEST(BridgeScript, EventScriptCarriesTheEventAsOneStringLiteral) {
  // The token carries both kinds of quote and a line separator, characters that matter inside a
  // script literal.
  auto script = bridge_event_script("deep-link://new-url", nlohmann::json{"varnex://verify?token=a'b\"c\u2028"});
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_NE(script.find("window.__varnexBridge.deliver(\""), std::string::npos);
  EXPECT_EQ(script.find("\xe2\x80\xa8"), std::string::npos);  // U+2028 travels escaped
}

}  // namespace
}  // namespace varnex::framework
