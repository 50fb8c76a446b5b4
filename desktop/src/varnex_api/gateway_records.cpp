#include "desktop/src/varnex_api/gateway_records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text/formats.h"

namespace varnex::desktop::varnex_api {
namespace {

constexpr std::string_view kTokenMask = "\"<redacted>\"";

const json::RecordReader<GatewayResponseData>& data_reader() {
  static const auto r = json::record<GatewayResponseData>(
      "GatewayResponseData", json::required("connection_id", &GatewayResponseData::connection_id),
      json::required("connection_script", &GatewayResponseData::connection_script),
      json::required("connection_name", &GatewayResponseData::connection_name),
      json::required("connection_token", &GatewayResponseData::connection_token),
      json::required("gateway_url", &GatewayResponseData::gateway_url),
      json::required("orchestrator_image", &GatewayResponseData::orchestrator_image),
      json::required("image_registry", &GatewayResponseData::image_registry),
      json::required("machine_id", &GatewayResponseData::machine_id));
  return r;
}

const json::RecordReader<GatewayResponse>& response_reader() {
  static const auto r = json::record<GatewayResponse>("GatewayResponse",
                                                      json::required("success", &GatewayResponse::success),
                                                      json::optional("data", &GatewayResponse::data));
  return r;
}

}  // namespace

std::string gateway_request_json(const GatewayRequest& request) {
  nlohmann::ordered_json j;
  j["machine_name"] = request.machine_name;
  j["is_gpu"] = request.is_gpu;
  j["region"] = request.region;
  j["is_desktop_app"] = request.is_desktop_app;
  j["docker_image_id"] = request.docker_image_id ? nlohmann::ordered_json(*request.docker_image_id) : nullptr;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<GatewayResponse> parse_gateway_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return err(parsed.error());
  return response_reader().read(*parsed);
}

std::string gateway_data_debug(const GatewayResponseData& d) {
  return fmt::format(
      "GatewayResponseData {{ connection_id: {}, connection_script: {}, connection_name: {}, connection_token: {}, "
      "gateway_url: {}, orchestrator_image: {}, image_registry: {}, machine_id: {} }}",
      text::debug_text(d.connection_id), text::debug_text(d.connection_script), text::debug_text(d.connection_name),
      kTokenMask, text::debug_text(d.gateway_url), text::debug_text(d.orchestrator_image),
      text::debug_text(d.image_registry), text::debug_text(d.machine_id));
}

}  // namespace varnex::desktop::varnex_api

namespace varnex::json {
Result<desktop::varnex_api::GatewayResponseData> Reader<desktop::varnex_api::GatewayResponseData>::read(
    const Json& value) {
  return desktop::varnex_api::data_reader().read(value);
}
}  // namespace varnex::json
