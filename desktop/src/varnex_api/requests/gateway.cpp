/*
 * Picks a region by timing round trips to gateway hosts, then posts an allocation request for that
 * region. request_gateway checks the token, runs discover_region and sends the POST with the
 * region in its body; discover_region fetches the host map, runs probe_gateway_host on one host
 * after another, compares the medians and stores the choice. Both HTTP calls go through
 * send_attempt, which hands the status to a callback as soon as it arrives, while the caller's
 * loop decides between retry and end. Discovery turns its failures into the default region, so a
 * caller of request_gateway sees errors only from the token check and the allocation step.
 */
#include "desktop/src/varnex_api/requests/gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include "common/http/http_client.h"
#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "common/socketio/socketio_client.h"
#include "common/endpoint_config/endpoint_config.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/events.h"
#include "desktop/src/varnex_api/requests/service_request.h"

namespace varnex::desktop::varnex_api::requests {

using utils::AppHandle;

namespace {

// Shared by the map fetch, the probing of one host and the allocation request. Three failed
// attempts sleep twice, 500 + 1000 = 1500 ms, because the last failure is not followed by a pause.
constexpr int kAttempts = 3;
constexpr int kPings = 5;
constexpr std::chrono::milliseconds kBackoffBase{500};
constexpr std::string_view kTokenMask = "<redacted>";
// The discovery map and the allocation answer are small; a larger answer ends as a read failure.
constexpr std::size_t kGatewayAnswerLimit = 1024 * 1024;

using Clock = std::chrono::steady_clock;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// 500 ms after the first failed attempt, 1000 ms after the second.
std::chrono::milliseconds backoff(int failed_attempts) { return kBackoffBase * (1 << (failed_attempts - 1)); }

// One timed attempt. `on_status` receives the attempt's timer the moment the status arrives, before the body;
// when no status came the timer is handed back for the caller to record or drop.
struct Attempt {
  int status = 0;  // 0: no answer
  // Can hold a failure even when status is set: the headers came but the body could not be read.
  // Callers therefore check response.ok() as well as the status.
  http::Response response;
  // Holds a value exactly when status is 0, that is, when on_status never ran. The callers
  // dereference it on that condition without a further check.
  std::optional<telemetry::EventTimer> unrecorded;
};

// Calls on_status at most once. The timer sits in an optional that is emptied after the hand-over,
// so the emptiness of the optional tells the later steps that the status has already been
// reported.
Attempt send_attempt(const http::Client& client, http::Request request, const std::string& label,
                     const std::function<void(telemetry::EventTimer, int)>& on_status) {
  auto timer = std::make_shared<std::optional<telemetry::EventTimer>>(
      telemetry::EventTimer::start("varnex_api", {telemetry::attr("endpoint", label)}));
  Attempt attempt;
  request.on_headers = [&](int status, const std::multimap<std::string, std::string>&) {
    if (!*timer || status == 0) return;  // the client announces status 0 when no answer came
    attempt.status = status;
    on_status(std::move(**timer), status);
    timer->reset();
  };
  attempt.response = client.send(request);
  // Covers an answer whose status did not come through on_headers. If the callback already ran,
  // the optional is empty and this step is skipped, so one answer is not recorded twice.
  if (*timer && attempt.response.ok() && attempt.response.status) {
    attempt.status = attempt.response.status;
    on_status(std::move(**timer), attempt.status);
    timer->reset();
  }
  // Reached with a live timer only if no status came by either route, which ties a filled
  // `unrecorded` to status 0.
  if (*timer) attempt.unrecorded.emplace(std::move(**timer));
  return attempt;
}

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

// Every occurrence of the token in a text the service sent, masked: an answer that echoes the cookie must not
// carry the token into an error text or a log line.
std::string mask_token(std::string text, const std::string& token) {
  // An empty search text matches at every position. The loop below would insert a mask, find
  // another match right behind it and never end.
  if (token.empty()) return text;
  // The search goes on behind the inserted mask, so a token that is itself part of the mask, such
  // as "red", is not found again inside "<redacted>".
  for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + kTokenMask.size()))
    text.replace(pos, token.size(), kTokenMask);
  return text;
}

// An answer quoted in an error text may be a gateway record that failed to parse: the connection token's value
// (a secret of the machine's gateway) is masked wherever the answer names it as a JSON member.
std::string mask_connection_token(std::string text) {
  // The value part accepts backslash pairs, so an escaped quote does not end the match:
  // ct-\"secret\"-9 is covered up to its real closing quote. The name, the colon and any spaces
  // around it are in group 1 and survive the replacement.
  static const std::regex member(R"re(("connection_token"\s*:\s*")((?:[^"\\]|\\.)*)")re");
  return std::regex_replace(text, member, "$1<redacted>\"");
}

// One host's figures in milliseconds. The infinite defaults stand for a failed probe: such an
// entry stays in the results, loses every comparison with a measured host and is listed as FAILED.
struct HostProbeResult {
  std::string host;
  std::string region;
  std::vector<double> rtts;
  double median = kInfinity;
  double min = kInfinity;
  double max = kInfinity;
  double avg = kInfinity;
};

using DiscoveryMap = std::vector<std::pair<std::string, std::string>>;

// Accepts a map as a whole or refuses it as a whole. The pairs stay in the order in which they are
// read, which matters later because equal medians are decided by position.
Result<DiscoveryMap> parse_discovery_map(std::string_view body, std::size_t max_hosts) {
  auto parsed = json::parse_strict_ordered(body);
  if (!parsed) return err(parsed.error());
  if (!parsed->is_object()) return err(fmt::format("invalid type: {}, expected a map of host to region",
                                                   parsed->is_array() ? "sequence" : "a value that is not a map"));
  // The count is checked before any entry is copied, so an oversized map costs no further work and
  // no probe.
  if (parsed->size() > max_hosts)
    return err(fmt::format("the map names {} hosts, more than the {} this program probes", parsed->size(), max_hosts));
  DiscoveryMap map;
  for (const auto& [host, region] : parsed->items()) {
    // One region that is not a string refuses the entire map; the good entries beside it are not
    // used.
    if (!region.is_string())
      return err(fmt::format("invalid type for host \"{}\", expected a string region", host));
    map.emplace_back(host, region.get<std::string>());
  }
  return map;
}

// Host and region come from the service, so both go through JSON dump: quotes and line breaks
// inside them are escaped and the map stays on one log line.
std::string map_debug(const DiscoveryMap& map) {
  std::string out = "{";
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(map[i].first).dump() + ": " + nlohmann::json(map[i].second).dump();
  }
  return out + "}";
}

}  // namespace

// Only the address and the Socket.IO path come from the configuration. The time limits, the host
// limit and the probe budget keep the defaults of the struct.
GatewayService GatewayService::process() {
  GatewayService s;
  s.base_url = endpoint_config::base_url_static();
  s.socketio_path = endpoint_config::socketio_path_static();
  return s;
}

std::string probe_socket_url(std::string_view host, std::string_view socketio_path) {
  std::string base;
  if (host.starts_with("http://") || host.starts_with("https://")) {
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    base = std::string(host);
  } else {
    base = "https://" + std::string(host);
  }
  while (!socketio_path.empty() && socketio_path.front() == '/') socketio_path.remove_prefix(1);
  while (!socketio_path.empty() && socketio_path.back() == '/') socketio_path.remove_suffix(1);
  // "socket.io" is the protocol's usual path, so it is left out of the URL just like an empty one.
  // The comparison is case-sensitive, so "Socket.IO" counts as a path of its own.
  if (socketio_path.empty() || socketio_path == "socket.io") return base;
  return base + "/" + std::string(socketio_path) + "/";
}

Result<std::vector<double>> probe_gateway_host(const std::string& host) {
  return probe_gateway_host(host, endpoint_config::socketio_path_static(), ProbeTiming{});
}

// Makes a single attempt; retrying is up to discover_region. With the default timing the pauses
// alone take 200 + 5 * 100 + 1000 = 1700 ms for each host that accepts the connection.
Result<std::vector<double>> probe_gateway_host(const std::string& host, std::string_view socketio_path,
                                               const ProbeTiming& timing) {
  const std::string url = probe_socket_url(host, socketio_path);
  VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Connecting to {} on namespace /discovery...", url);

  // Filled by the acknowledgement callbacks and read by this function, hence the mutex. Each
  // callback shares ownership, so the storage lives as long as any callback that may still write
  // to it.
  struct Samples {
    std::mutex mutex;
    std::vector<double> values;
  };
  auto samples = std::make_shared<Samples>();

  socketio::Options options;
  options.url = url;
  options.ns = "/discovery";
  // Errors announced on the side are dropped. The outcome is judged by the results of connect and
  // emit_with_ack and by the number of samples.
  options.on_error = [](const std::string&) {};
  options.request_timeout = timing.send_limit;
  socketio::Client client(std::move(options));
  if (auto connected = client.connect(timing.connect_limit); !connected)
    return err(fmt::format("Failed to connect to {}: {}", host, connected.error()));

  VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Connected to {}, starting {} ping tests...", host, kPings);
  std::this_thread::sleep_for(timing.after_connect);

  for (int n = 1; n <= kPings; ++n) {
    // Taken before the packet is handed to the client, so the measured time includes the sending.
    const auto start = Clock::now();
    // Everything is captured by value, because `start` and `n` belong to one pass of the loop and
    // an acknowledgement may arrive during a later pass.
    auto on_ack = [host, start, n, samples](const nlohmann::json&) {
      const double rtt = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      VLOG_INFO(kGatewayLogTarget, "[Region Discovery] {} - Ping {}/{}: {}ms", host, n, kPings, two_decimals(rtt));
      std::lock_guard lock(samples->mutex);
      samples->values.push_back(rtt);
    };
    // A ping that cannot be sent is only logged. The loop goes on, and the host is then judged by
    // fewer samples.
    if (auto sent = client.emit_with_ack("ping", nlohmann::json::object(), timing.ack_timeout, std::move(on_ack)); !sent)
      VLOG_WARN(kGatewayLogTarget, "[Region Discovery] Ping {}/{} to {} failed: {}", n, kPings, host, sent.error());
    std::this_thread::sleep_for(timing.after_ping);
  }
  // Gives the last pings time to be answered. With the defaults the fifth one has at least 100 +
  // 1000 = 1100 ms; an acknowledgement that comes after the copy below is not counted.
  std::this_thread::sleep_for(timing.drain);
  if (auto left = client.disconnect(); !left)
    VLOG_WARN(kGatewayLogTarget, "[Region Discovery] Error disconnecting from {}: {}", host, left.error());

  std::vector<double> copy;
  {
    std::lock_guard lock(samples->mutex);
    copy = samples->values;
  }
  VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Completed {} pings to {}", copy.size(), host);
  // One sample is enough for success. Callers rely on a successful result never being empty, since
  // they take its minimum and divide by its size.
  if (copy.empty()) return err(fmt::format("No successful pings to {}", host));
  return copy;
}

double median_rtt(const std::vector<double>& samples) {
  if (samples.empty()) return kInfinity;
  if (samples.size() == 1) return samples[0];
  // Sorting works on a copy, so the caller's samples keep the order in which they arrived.
  auto sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const auto mid = sorted.size() / 2;
  if (sorted.size() % 2) return sorted[mid];
  // An even count takes the mean of the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 with
  // mid = 2, so a = 2, b = 3 and the median is 2.5.
  const double a = sorted[mid - 1], b = sorted[mid];
  const double half_max = std::numeric_limits<double>::max() / 2;
  // Adding two values near the largest double would overflow to infinity, which means "failed"
  // here. Halving each one first keeps the result finite.
  if (std::fabs(a) > half_max || std::fabs(b) > half_max) return a / 2 + b / 2;
  return (a + b) / 2;
}

std::string discover_region(const AppHandle& app) { return discover_region(app, GatewayService::process()); }

std::string discover_region(const AppHandle& app, const GatewayService& service) {
  VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Starting region discovery...");
  const std::string url = service_url(service.base_url, "/api/v1/discovery");
  VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Fetching discovery map from: {}", url);

  // Wrapped in a lambda so that every early return, fallbacks included, still passes through the
  // single store write at the end.
  auto choose = [&]() -> std::string {
    http::Client client;
    http::Request request;
    request.url = url;
    request.timeout = service.discovery_timeout;
    request.body_limit = kGatewayAnswerLimit;

    // Set on each way out of the loop that does not return: the last attempt either returns for
    // want of an answer or reaches the break. The dereference after the loop depends on this.
    std::optional<Attempt> final_attempt;
    for (int n = 1; n <= kAttempts; ++n) {
      const bool last = n == kAttempts;
      // Runs when the status arrives, so the recorded time does not include reading the body. A
      // retried answer is recorded too, and a 4xx takes the quiet variant, as does a 408 on the
      // last attempt.
      auto on_status = [&](telemetry::EventTimer timer, int status) {
        const bool transient = status == 408 || (status >= 500 && status <= 599);
        if (transient && !last) {
          VLOG_WARN(kGatewayLogTarget,
                    "[Region Discovery] transient failure on attempt {}/{}: discovery returned {} — retrying", n,
                    kAttempts, status_text(status));
          telemetry::record_api_response(std::move(timer), "discovery", static_cast<std::uint16_t>(status));
        } else if (status >= 400 && status <= 499) {
          telemetry::record_api_response_quiet(std::move(timer), "discovery", static_cast<std::uint16_t>(status));
        } else {
          telemetry::record_api_response(std::move(timer), "discovery", static_cast<std::uint16_t>(status));
        }
      };
      auto attempt = send_attempt(client, request, "discovery", on_status);
      if (attempt.status == 0) {
        if (!last) {
          VLOG_WARN(kGatewayLogTarget, "[Region Discovery] transient failure on attempt {}/{}: {} — retrying", n,
                    kAttempts, attempt.response.error_text);
          attempt.unrecorded.reset();  // dropped without a result
          std::this_thread::sleep_for(backoff(n));
          continue;
        }
        telemetry::record_api_transport_error(std::move(*attempt.unrecorded), "discovery",
                                              transport_error_kind(attempt.response.error));
        telemetry::emit_event("region_discovery_fallback_default", {},
                              telemetry::EventResult::error("discovery_unreachable"));
        VLOG_WARN(kGatewayLogTarget,
                  "[Region Discovery] Failed to fetch discovery map after {} attempts: {}, using default region",
                  kAttempts, attempt.response.error_text);
        return std::string(kDefaultRegion);
      }
      // Must stay in step with the test inside on_status, which logs the retry that this branch
      // carries out. The pause belongs here because the callback runs before the body has been
      // read.
      const bool transient = attempt.status == 408 || (attempt.status >= 500 && attempt.status <= 599);
      if (transient && !last) {
        std::this_thread::sleep_for(backoff(n));
        continue;
      }
      final_attempt.emplace(std::move(attempt));
      break;
    }

    const int status = final_attempt->status;
    if (status < 200 || status > 299) {
      // A 4xx answer makes the fallback event a warning; any other status outside 200 to 299, such
      // as 503, makes it an error.
      const bool client_error = status >= 400 && status <= 499;
      telemetry::emit_event("region_discovery_fallback_default", {},
                            client_error ? telemetry::EventResult::warning("discovery_bad_status")
                                         : telemetry::EventResult::error("discovery_bad_status"));
      VLOG_WARN(kGatewayLogTarget,
                "[Region Discovery] Discovery endpoint returned status {} after {} attempts, using default region",
                status_text(status), kAttempts);
      return std::string(kDefaultRegion);
    }

    // A good status does not mean a complete body: it may have exceeded the size limit or broken
    // off. That error takes the same path as a map that does not parse, which logs a warning and
    // sends no fallback event.
    Result<DiscoveryMap> map = final_attempt->response.ok()
                                   ? parse_discovery_map(final_attempt->response.body, service.max_hosts)
                                   : Result<DiscoveryMap>(err(final_attempt->response.error_text));
    if (!map) {
      VLOG_WARN(kGatewayLogTarget, "[Region Discovery] Failed to parse discovery response: {}, using default region",
                map.error());
      return std::string(kDefaultRegion);
    }
    VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Discovery map received: {}", map_debug(*map));
    VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Found {} gateway host(s) to probe", map->size());
    if (map->empty()) {
      VLOG_WARN(kGatewayLogTarget, "[Region Discovery] No hosts found in discovery map, using default region");
      return std::string(kDefaultRegion);
    }
    VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Starting latency probes...");

    // One deadline for all hosts together. It is checked before each probe starts, so a probe
    // already under way runs to its end, and slow hosts early in the map can use up the time of
    // later ones.
    const auto probing_deadline = Clock::now() + service.probe_budget;
    std::vector<HostProbeResult> results;
    for (const auto& [host, region] : *map) {
      VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Probing host: {} (region: {})", host, region);
      HostProbeResult result;
      result.host = host;
      result.region = region;
      std::optional<std::vector<double>> rtts;
      std::string last_error;
      for (int n = 1; n <= kAttempts; ++n) {
        if (Clock::now() >= probing_deadline) {
          last_error = fmt::format("the probing time of {} s is spent",
                                   std::chrono::duration_cast<std::chrono::seconds>(service.probe_budget).count());
          break;
        }
        auto probed = probe_gateway_host(host, service.socketio_path, service.probe);
        if (probed) {
          rtts = std::move(*probed);
          break;
        }
        last_error = probed.error();
        if (n < kAttempts) {
          VLOG_WARN(kGatewayLogTarget,
                    "[Region Discovery] transient failure on attempt {}/{} probing {}: {} — retrying", n, kAttempts,
                    host, last_error);
          std::this_thread::sleep_for(backoff(n));
        }
      }
      if (!rtts) {
        VLOG_WARN(kGatewayLogTarget, "[Region Discovery] Failed to probe host {}: {}", host, last_error);
        // Kept with its infinite figures so that the summary can list the host as FAILED.
        results.push_back(std::move(result));
        continue;
      }
      result.rtts = std::move(*rtts);
      result.median = median_rtt(result.rtts);
      // The iterators can be dereferenced, and the division below is defined, because a successful
      // probe holds at least one sample.
      result.min = *std::min_element(result.rtts.begin(), result.rtts.end());
      result.max = *std::max_element(result.rtts.begin(), result.rtts.end());
      double sum = 0;
      for (double v : result.rtts) sum += v;
      result.avg = sum / static_cast<double>(result.rtts.size());
      telemetry::emit_timed_event("region_probe_rtt", result.median,
                                  {telemetry::attr("host", host), telemetry::attr("region", region)},
                                  telemetry::EventResult::ok());
      std::string list;
      for (std::size_t i = 0; i < result.rtts.size(); ++i) list += (i ? ", " : "") + two_decimals(result.rtts[i]);
      VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Host {} benchmark results:", host);
      VLOG_INFO(kGatewayLogTarget, "  - Individual RTTs (ms): [{}]", list);
      VLOG_INFO(kGatewayLogTarget, "  - Min: {}ms", two_decimals(result.min));
      VLOG_INFO(kGatewayLogTarget, "  - Max: {}ms", two_decimals(result.max));
      VLOG_INFO(kGatewayLogTarget, "  - Average: {}ms", two_decimals(result.avg));
      VLOG_INFO(kGatewayLogTarget, "  - Median: {}ms", two_decimals(result.median));
      results.push_back(std::move(result));
    }

    VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Comparing results...");
    // Points into `results`, which must not grow or be reordered from here on. The strict
    // comparison lets the earlier host win a tie; if every probe failed, the pick is the first
    // host with an infinite median.
    const HostProbeResult* pick = nullptr;
    for (const auto& r : results)
      if (!pick || r.median < pick->median) pick = &r;
    VLOG_INFO(kGatewayLogTarget, "[Region Discovery] ===== BENCHMARK SUMMARY =====");
    for (const auto& r : results) {
      if (std::isinf(r.median)) {
        VLOG_INFO(kGatewayLogTarget, "  {} ({}): FAILED", r.host, r.region);
        continue;
      }
      VLOG_INFO(kGatewayLogTarget, "  {} ({}):", r.host, r.region);
      // `pick` cannot be null inside this loop, since any entry in `results` would have set it.
      VLOG_INFO(kGatewayLogTarget, "    Median: {}ms{}", two_decimals(r.median),
                r.host == pick->host ? " ⭐ SELECTED" : "");
      VLOG_INFO(kGatewayLogTarget, "    Min: {}ms, Max: {}ms, Avg: {}ms", two_decimals(r.min), two_decimals(r.max),
                two_decimals(r.avg));
    }
    // The finite check is what separates a real winner from the case where all probes failed.
    if (pick && std::isfinite(pick->median)) {
      VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Selected region: {} ({})", pick->region, pick->host);
      VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Selected median latency: {}ms", two_decimals(pick->median));
      VLOG_INFO(kGatewayLogTarget, "[Region Discovery] ============================");
      return pick->region;
    }
    telemetry::emit_event("region_discovery_fallback_default", {}, telemetry::EventResult::error("all_probes_failed"));
    VLOG_WARN(kGatewayLogTarget, "[Region Discovery] All probes failed, using default region");
    VLOG_INFO(kGatewayLogTarget, "[Region Discovery] ============================");
    return std::string(kDefaultRegion);
  };

  const std::string region = choose();
  // The store is updated for a fallback region too. A failed write is only logged, because the
  // region is still good for the current request.
  if (auto stored = utils::store_set(app, "selected_region", region); stored)
    VLOG_INFO(kGatewayLogTarget, "[Region Discovery] Persisted selected_region='{}' to store", region);
  else
    VLOG_WARN(kGatewayLogTarget, "[Region Discovery] Failed to persist selected_region='{}' to store: {}", region,
              stored.error());
  return region;
}

Result<GatewayResponseData> request_gateway(const std::string& token, const std::string& instance_name,
                                            const std::string& docker_image_id, bool is_gpu, const AppHandle& app) {
  return request_gateway(token, instance_name, docker_image_id, is_gpu, app, GatewayService::process());
}

Result<GatewayResponseData> request_gateway(const std::string& token, const std::string& instance_name,
                                            const std::string& docker_image_id, bool is_gpu, const AppHandle& app,
                                            const GatewayService& service) {
  const std::string url = service_url(service.base_url, "/api/v1/local_runtime/getting_gateway");
  // A token that could end the cookie line early would let it add headers of its own.
  if (!header_value_safe(token)) return err("Gateway request refused: the token holds a line break or NUL");

  // Comes after the token check, so a refused token causes no traffic at all. Discovery has no
  // error result, so the allocation always goes ahead with some region.
  const std::string region = discover_region(app, service);
  VLOG_INFO(kGatewayLogTarget, "Using region: {}", region);

  http::Client client;
  GatewayRequest body;
  body.machine_name = instance_name;
  body.is_gpu = is_gpu;
  body.region = region;
  body.is_desktop_app = true;
  body.docker_image_id = docker_image_id;
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Cookie", "token=" + token}};
  request.body = gateway_request_json(body);
  request.timeout = service.allocation_timeout;
  request.body_limit = kGatewayAnswerLimit;

  std::optional<Attempt> final_attempt;
  for (int n = 1; n <= kAttempts; ++n) {
    const bool last = n == kAttempts;
    // Unlike discovery, a retried 5xx is not recorded, and 408 is not retried but goes on as a
    // final answer.
    auto on_status = [&](telemetry::EventTimer timer, int status) {
      if (status >= 500 && status <= 599 && !last) {
        VLOG_WARN(kGatewayLogTarget,
                  "[Gateway] transient failure on attempt {}/{}: getting_gateway returned {} — retrying", n, kAttempts,
                  status_text(status));
        return;  // the timer is dropped without a result
      }
      telemetry::record_api_response(std::move(timer), "getting_gateway", static_cast<std::uint16_t>(status));
    };
    auto attempt = send_attempt(client, request, "getting_gateway", on_status);
    if (attempt.status == 0) {
      if (!last) {
        VLOG_WARN(kGatewayLogTarget, "[Gateway] transient failure on attempt {}/{}: {} — retrying", n, kAttempts,
                  mask_token(attempt.response.error_text, token));
        attempt.unrecorded.reset();
        std::this_thread::sleep_for(backoff(n));
        continue;
      }
      telemetry::record_api_transport_error(std::move(*attempt.unrecorded), "getting_gateway",
                                            transport_error_kind(attempt.response.error));
      return err(fmt::format("Gateway request failed: {}", mask_token(attempt.response.error_text, token)));
    }
    // The condition must match the one in on_status: that callback skips recording only because
    // this branch sends the request again.
    if (attempt.status >= 500 && attempt.status <= 599 && !last) {
      std::this_thread::sleep_for(backoff(n));
      continue;
    }
    final_attempt.emplace(std::move(attempt));
    break;
  }

  const auto& response = final_attempt->response;
  // Checked before the status, so an answer that breaks off is reported as a read failure even if
  // its status was an error.
  if (!response.ok()) return err(fmt::format("Gateway read body failed: {}", mask_token(response.error_text, token)));
  // Meant for error texts only. The parser below gets the unmasked body, otherwise the returned
  // record would carry the mask in place of its connection token.
  const std::string answer = mask_connection_token(mask_token(response.body, token));
  if (final_attempt->status < 200 || final_attempt->status > 299)
    return err(fmt::format("Gateway returned status {} body: {}", status_text(final_attempt->status), answer));
  auto parsed = parse_gateway_response(response.body);
  if (!parsed) return err(fmt::format("Gateway parse failed: {} body: {}", parsed.error(), answer));
  // Tested before the data, so a record that comes along with success=false is not used.
  if (!parsed->success) return err("Gateway responded success=false");
  if (!parsed->data) return err("Gateway missing data");
  VLOG_INFO(kGatewayLogTarget, "Gateway data: {}", gateway_data_debug(*parsed->data));
  return std::move(*parsed->data);
}

}  // namespace varnex::desktop::varnex_api::requests
