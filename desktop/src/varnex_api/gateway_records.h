// The records of a gateway allocation: the request this program posts to the service, the service's answer
// envelope and the connection record inside it. Writing and strict reading only; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/strict_json.h"
#include "common/result.h"

namespace varnex::desktop::varnex_api {

// The body of the getting_gateway request.
struct GatewayRequest {
  std::string machine_name;
  bool is_gpu = false;
  std::string region;
  bool is_desktop_app = true;
  std::optional<std::string> docker_image_id;  // written as null when absent
};

// Compact JSON with the five keys always present, in the order machine_name, is_gpu, region, is_desktop_app,
// docker_image_id; non-ASCII characters are written as UTF-8.
std::string gateway_request_json(const GatewayRequest& request);

// The connection record of an allocated gateway. `connection_token` is a credential: it never reaches a log
// line (use gateway_data_debug).
struct GatewayResponseData {
  std::string connection_id;
  std::string connection_script;
  std::string connection_name;
  std::string connection_token;
  std::string gateway_url;
  std::string orchestrator_image;
  std::string image_registry;
  std::string machine_id;
  bool operator==(const GatewayResponseData&) const = default;
};

// The answer envelope. Whether `success` is true and `data` present is the caller's question.
struct GatewayResponse {
  bool success = false;
  std::optional<GatewayResponseData> data;  // a missing key and null both mean no record
};

// Reads a whole answer body: an object (any key order, unknown keys skipped, duplicates refused) or an array
// in declared order, with only white space around it. The error text says what is wrong ("missing field
// `machine_id`", "invalid length 1, expected struct GatewayResponse with 2 elements", ...).
Result<GatewayResponse> parse_gateway_response(std::string_view body);

// "GatewayResponseData { connection_id: \"...\", ... }" with the token masked.
std::string gateway_data_debug(const GatewayResponseData& data);

}  // namespace varnex::desktop::varnex_api

namespace varnex::json {
template <>
struct Reader<desktop::varnex_api::GatewayResponseData> {
  static Result<desktop::varnex_api::GatewayResponseData> read(const Json& value);
};
}  // namespace varnex::json
