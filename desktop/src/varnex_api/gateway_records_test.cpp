#include "desktop/src/varnex_api/gateway_records.h"

#include <gtest/gtest.h>

namespace varnex::desktop::varnex_api {
namespace {

constexpr const char* kData =
    R"({"connection_id":"c-1","connection_script":"s","connection_name":"n","connection_token":"tok-SECRET-42",)"
    R"("gateway_url":"wss://gw.example/x","orchestrator_image":"orch:1","image_registry":"reg.example",)"
    R"("machine_id":"m-9"})";

GatewayResponseData data() {
  return {"c-1", "s", "n", "tok-SECRET-42", "wss://gw.example/x", "orch:1", "reg.example", "m-9"};
}

TEST(GatewayRequest, FiveKeysInOrderCompactAndUtf8) {
  GatewayRequest r;
  r.docker_image_id = "varnex/sandbox:base";
  r.region = "us-east1";
  r.machine_name = "user Desktop 417";
  EXPECT_EQ(gateway_request_json(r),
            R"({"machine_name":"user Desktop 417","is_gpu":false,"region":"us-east1","is_desktop_app":true,)"
            R"("docker_image_id":"varnex/sandbox:base"})");
  GatewayRequest odd{"Ana's \"PC\" ü\n", true, "eu\\west", true, std::nullopt};
  EXPECT_EQ(gateway_request_json(odd),
            "{\"machine_name\":\"Ana's \\\"PC\\\" \xc3\xbc\\n\",\"is_gpu\":true,\"region\":\"eu\\\\west\","
            "\"is_desktop_app\":true,\"docker_image_id\":null}");
}

TEST(GatewayResponse, StrictReading) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<bool> success;  // nothing: refused
    bool has_data = false;
    const char* error_part = "";
  } cases[] = {
      {"record present", std::string(R"({"success":true,"data":)") + kData + "}", true, true},
      {"data null", R"({"success":true,"data":null})", true},
      {"data missing", R"({"success":true})", true},
      {"failure without data", R"({"success":false})", false},
      {"extra keys anywhere", std::string(R"({"message":{"a":[1]},"data":)") +
                                  std::string(kData).insert(1, R"("extra":null,)") + R"(,"success":true})",
       true, true},
      {"array form", R"([true,null])", true},
      {"array form with a record array", R"([true,["c-1","s","n","tok-SECRET-42","wss://gw.example/x","orch:1","reg.example","m-9"]])",
       true, true},
      {"trailing line breaks", "{\"success\":true}\r\n\n\t ", true},
      {"success missing", R"({"data":null})", std::nullopt, false, "missing field `success`"},
      {"success as a string", R"({"success":"true"})", std::nullopt, false, "expected a boolean"},
      {"duplicate key", R"({"success":true,"success":false})", std::nullopt, false, "duplicate field `success`"},
      {"short array", R"([true])", std::nullopt, false, "struct GatewayResponse with 2 elements"},
      {"long array", R"([true,null,1])", std::nullopt, false, "invalid length 3"},
      {"record lacks machine_id",
       R"({"success":true,"data":{"connection_id":"c","connection_script":"s","connection_name":"n",)"
       R"("connection_token":"t","gateway_url":"g","orchestrator_image":"o","image_registry":"r"}})",
       std::nullopt, false, "missing field `machine_id`"},
      {"gateway_url null", std::string(R"({"success":true,"data":)") +
                               std::string(kData).replace(std::string(kData).find("\"wss://gw.example/x\""), 20, "null") + "}",
       std::nullopt, false, "invalid type: null, expected a string"},
      {"short record array", R"([true,["a","b"]])", std::nullopt, false, "struct GatewayResponseData with 8 elements"},
      {"record as a number", R"({"success":true,"data":5})", std::nullopt, false, "expected struct GatewayResponseData"},
      {"second value after the object", R"({"success":true} {})", std::nullopt, false, "trailing characters"},
      {"text after the object", R"({"success":true}ok)", std::nullopt, false, "trailing characters"},
      {"not an object", R"("success")", std::nullopt, false, "expected struct GatewayResponse"},
  };
  for (const auto& c : cases) {
    auto r = parse_gateway_response(c.body);
    if (!c.success) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->success, *c.success) << c.name;
    EXPECT_EQ(r->data.has_value(), c.has_data) << c.name;
    if (c.has_data) EXPECT_EQ(*r->data, data()) << c.name;
  }
}

TEST(GatewayResponseData, DebugFormNeverShowsTheToken) {
  auto d = data();
  d.connection_name = "a \"b\" \\ c\n";
  const std::string text = gateway_data_debug(d);
  EXPECT_EQ(text,
            "GatewayResponseData { connection_id: \"c-1\", connection_script: \"s\", "
            "connection_name: \"a \\\"b\\\" \\\\ c\\n\", connection_token: \"<redacted>\", "
            "gateway_url: \"wss://gw.example/x\", orchestrator_image: \"orch:1\", image_registry: \"reg.example\", "
            "machine_id: \"m-9\" }");
  for (const char* token : {"tok-SECRET-42", "<redacted>", "x", ""}) {
    d.connection_token = token;
    EXPECT_EQ(gateway_data_debug(d), text) << "the mask is the same for every token";
  }
}

// The debug form goes to log lines: characters that would steer a terminal or reorder the line (C1 controls,
// bidirectional overrides, zero-width characters) are shown by code point, as in every other debug form.
TEST(GatewayResponseData, DebugFormShowsInvisibleCharactersByCodePoint) {
  auto d = data();
  d.connection_name = "a\xc2\x9b" "31m\xe2\x80\xae" "b\xe2\x80\x8b";
  EXPECT_NE(gateway_data_debug(d).find(R"(connection_name: "a\u{9b}31m\u{202e}b\u{200b}")"), std::string::npos)
      << gateway_data_debug(d);
}

}  // namespace
}  // namespace varnex::desktop::varnex_api
