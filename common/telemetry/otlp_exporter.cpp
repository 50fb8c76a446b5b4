/*
 * Turns a collector URL into an exporter, POSTs encoded bodies through it and reads batching
 * limits from the environment. The constructor taking a URL is private, so `send` works with one
 * that `build` has already checked. A setting that cannot be used leaves its default in place, and
 * a failed request comes back as false, with no retry here.
 */
#include "common/telemetry/otlp_exporter.h"

#include "common/http/http_client.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace varnex::telemetry {
namespace {

// The collector's answer is an empty or tiny export response that nothing reads.
constexpr std::size_t kMaxCollectorAnswer = 64 * 1024;

bool has_host(std::string_view url, std::string_view scheme) {
  if (url.substr(0, scheme.size()) != scheme) return false;
  auto rest = url.substr(scheme.size());
  return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n") == std::string_view::npos;
}

// A positive whole number from the environment, else nothing.
std::optional<std::size_t> env_number(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requiring the parse to end at the last character rejects `512ms`; a sign, an empty text and a
  // number too large for size_t are refused too.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

// A delay or time-out in milliseconds from the environment, cut to kMaxBatchDuration: a figure near 2^64 would
// wrap to a negative duration and turn the batch thread's wait into a busy loop.
std::optional<std::chrono::milliseconds> env_duration(const std::string& name) {
  auto n = env_number(name);
  if (!n) return std::nullopt;
  return std::chrono::milliseconds(std::min<std::size_t>(*n, static_cast<std::size_t>(kMaxBatchDuration.count())));
}

}  // namespace

std::uint64_t now_unix_nano() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

Result<OtlpHttpExporter> OtlpHttpExporter::build(std::string url) {
  if (!has_host(url, "http://") && !has_host(url, "https://"))
    return err("invalid endpoint `" + url + "`: expected an absolute http:// or https:// URL");
  return OtlpHttpExporter(std::move(url));
}

bool OtlpHttpExporter::send(std::string body, std::stop_token stop, std::chrono::milliseconds timeout) const {
  http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Content-Type", "application/x-protobuf"}};
  request.body = std::move(body);
  // The caller can shorten the limit but not lengthen it: the batch default of 30000 ms becomes
  // 10000 here.
  request.timeout = std::min(timeout, kRequestTimeout);
  request.connect_timeout = request.timeout;
  request.stop = std::move(stop);
  request.body_limit = kMaxCollectorAnswer;
  auto response = http::send(request);
  return response.ok() && response.status >= 200 && response.status < 300;
}

BatchSettings batch_settings_from_env(std::string_view prefix, BatchSettings defaults) {
  const std::string p(prefix);
  BatchSettings s = defaults;
  if (auto n = env_number(p + "_MAX_QUEUE_SIZE")) s.max_queue_size = *n;
  if (auto n = env_number(p + "_MAX_EXPORT_BATCH_SIZE")) s.max_export_batch_size = *n;
  if (auto d = env_duration(p + "_SCHEDULE_DELAY")) s.scheduled_delay = *d;
  if (auto d = env_duration(p + "_EXPORT_TIMEOUT")) s.export_timeout = *d;
  // Must follow both overrides. With only the queue size set to 100, the batch size drops from 512
  // to 100; otherwise the queue would refuse items before a full batch could ever wake the export
  // thread.
  s.max_export_batch_size = std::min(s.max_export_batch_size, s.max_queue_size);
  return s;
}

}  // namespace varnex::telemetry
