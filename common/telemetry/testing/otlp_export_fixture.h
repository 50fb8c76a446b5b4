// The export tests' world: the hosted-service stand-in as the collector, start-up of the three signals as the
// program does it, short batches, and what the stand-in recorded, read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "common/testing/service_process.h"
#include "common/telemetry/otlp.h"
#include "common/telemetry/user_email.h"

namespace varnex::telemetry::otlp_export {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ServiceProcess;

// Polls a control route of the stand-in until `done` holds, for at most `limit`.
inline json poll(const ServiceProcess& service, const std::string& path, const std::function<bool(const json&)>& done,
          std::chrono::seconds limit = 30s) {
  json last;
  if (testing_support::eventually([&] { return done(last = service.get(path)); }, limit, 50ms)) return last;
  ADD_FAILURE() << "gave up waiting on " << path << "; last answer: " << last.dump();
  return last;
}

// The log records the stand-in holds whose body contains `text`.
inline std::vector<json> records_with(const json& logs, const std::string& text) {
  std::vector<json> out;
  for (const auto& r : logs)
    if (r.value("body", "").find(text) != std::string::npos) out.push_back(r);
  return out;
}

inline std::function<bool(const json&)> has_record(const std::string& text) {
  return [text](const json& logs) { return !records_with(logs, text).empty(); };
}

// The last data point of a metric whose attributes include every pair of `subset`.
inline std::optional<json> last_point(const json& metrics, const std::string& name, const json& subset) {
  if (!metrics.contains(name)) return std::nullopt;
  std::optional<json> found;
  for (const auto& p : metrics[name]["points"]) {
    bool match = true;
    for (auto& [k, v] : subset.items()) match = match && p["attributes"].contains(k) && p["attributes"][k] == v;
    if (match) found = p;
  }
  return found;
}

inline std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : in) {
    auto at = chars.find(c);
    if (at == std::string::npos) continue;
    value = (value << 6) | static_cast<int>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

class OtlpExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OTLP_ENDPOINT", service_.url().c_str(), 1);
    for (const char* v : {"DISABLE_OTLP", "ENABLE_OTLP", "OTEL_RESOURCE_ATTRIBUTES", "OTEL_SERVICE_NAME"})
      ::unsetenv(v);
    // Short batches and collection intervals keep the periodic paths quick.
    ::setenv("OTEL_BLRP_SCHEDULE_DELAY", "100", 1);
    ::setenv("OTEL_BSP_SCHEDULE_DELAY", "100", 1);
    set_metrics_export_interval(200ms);
    set_telemetry_email("anonymous");
    install_log_user_prefix();
  }

  void TearDown() override {
    if (forwarder_) log::remove_sink(forwarder_);
    shutdown_otlp_logs();
    shutdown_otlp_metrics();
    shutdown_otlp_traces();
    set_meter_provider(nullptr);
    set_tracer_provider(nullptr);
    set_telemetry_email("anonymous");
    set_metrics_export_interval(kMetricsExportInterval);
    for (const char* v : {"OTLP_ENDPOINT", "DISABLE_OTLP", "ENABLE_OTLP", "OTEL_BLRP_SCHEDULE_DELAY",
                          "OTEL_BSP_SCHEDULE_DELAY", "OTEL_RESOURCE_ATTRIBUTES", "OTEL_SERVICE_NAME"})
      ::unsetenv(v);
  }

  // Start-up as the program does it; returns what was written to standard error.
  std::string init_all() {
    ::testing::internal::CaptureStderr();
    forwarder_ = init_otlp_logs();
    init_otlp_metrics();
    init_otlp_traces();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (forwarder_) log::add_sink(forwarder_);
    return err;
  }

  std::string reinitialize_as(const std::string& email) {
    ::testing::internal::CaptureStderr();
    set_telemetry_email(email);
    reinitialize_for_user();
    return ::testing::internal::GetCapturedStderr();
  }

  ServiceProcess service_;
  std::shared_ptr<log::Sink> forwarder_;
};

}  // namespace varnex::telemetry::otlp_export
