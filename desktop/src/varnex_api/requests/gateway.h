// The road to a gateway for this machine: the latency probe of one gateway host over Socket.IO, region discovery
// (the service's map of gateway hosts, every host probed, the nearest region chosen and stored), and the gateway
// allocation request. Every request and probe has a time limit, so a call always ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/varnex_api/gateway_records.h"

namespace varnex::desktop::varnex_api::requests {

inline constexpr std::string_view kGatewayLogTarget = "varnex_desktop_lib::varnex_api::gateway";
inline constexpr std::string_view kDefaultRegion = "us-east1";

// The probe's pauses and limits. The defaults are the program's; tests shorten them.
struct ProbeTiming {
  std::chrono::milliseconds after_connect{200};
  std::chrono::milliseconds ack_timeout{5000};
  std::chrono::milliseconds after_ping{100};
  std::chrono::milliseconds drain{1000};
  // Bounds of the client's own steps: joining, and each packet sent.
  std::chrono::milliseconds connect_limit{10000};
  std::chrono::milliseconds send_limit{5000};
};

// Where the gateway calls go and how long they may take. The program uses `process()`; tests point it at a
// stand-in.
struct GatewayService {
  std::string base_url;
  std::string socketio_path = "/socket.io";
  std::chrono::milliseconds discovery_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds allocation_timeout{std::chrono::seconds(60)};
  ProbeTiming probe;
  // A discovery map naming more hosts than this is refused as malformed (probing them all could take hours).
  std::size_t max_hosts = 16;
  // Probing stops once this much time went by; hosts not yet probed count as failed.
  std::chrono::milliseconds probe_budget{std::chrono::seconds(90)};
  static GatewayService process();
};

// The Socket.IO URL of a gateway host: "http://" or "https://" hosts lose their trailing '/', others get
// "https://" in front; a path other than "socket.io" (after trimming '/') is appended between '/'s.
std::string probe_socket_url(std::string_view host, std::string_view socketio_path);

// Five acknowledged pings to the host's "/discovery" namespace; the round-trip times in milliseconds, in the
// order the acknowledgements came, or "Failed to connect to {}: {}" / "No successful pings to {}".
Result<std::vector<double>> probe_gateway_host(const std::string& host);
Result<std::vector<double>> probe_gateway_host(const std::string& host, std::string_view socketio_path,
                                               const ProbeTiming& timing);

// The median of the samples; +infinity for none.
double median_rtt(const std::vector<double>& samples);

// The region of the gateway host with the lowest median round trip, stored as `selected_region`; "us-east1"
// whenever something fails on the way. Never fails.
std::string discover_region(const utils::AppHandle& app);
std::string discover_region(const utils::AppHandle& app, const GatewayService& service);

// Runs discovery, then asks the service for a gateway with the login token as cookie. The error texts carry
// the service's answer, never the token or the request body.
Result<GatewayResponseData> request_gateway(const std::string& token, const std::string& instance_name,
                                            const std::string& docker_image_id, bool is_gpu, const utils::AppHandle& app);
Result<GatewayResponseData> request_gateway(const std::string& token, const std::string& instance_name,
                                            const std::string& docker_image_id, bool is_gpu, const utils::AppHandle& app,
                                            const GatewayService& service);

}  // namespace varnex::desktop::varnex_api::requests
