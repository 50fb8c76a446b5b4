// Test helper: the hosted-service stand-in playing a container engine of API 1.41 (listings, inspections and log
// streams scripted per container), and the frame form of the engine's multiplexed log stream.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/docker/docker_client.h"
#include "common/testing/service_process.h"

namespace varnex::desktop::services::engine_script {

// One frame of the multiplexed log stream (1 standard output, 2 standard error).
inline std::string frame(std::uint8_t stream, const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(stream), 0, 0, 0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + payload;
}

inline std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

class ScriptedEngine {
 public:
  using json = nlohmann::json;
  explicit ScriptedEngine(const testing_support::ServiceProcess& service) : service_(service) {
    service_.script({{"method", "GET"}, {"path", "/version"}, {"times", 1000},
                     {"json", {{"Version", "test"}, {"ApiVersion", "1.41"}, {"MinAPIVersion", "1.12"}}}});
    auto c = docker::DockerClient::connect("tcp://127.0.0.1:" + std::to_string(service_.port()));
    EXPECT_TRUE(c.ok()) << c.error();
    client_ = std::make_unique<docker::DockerClient>(c.value());
  }

  // One client for the whole test, so the version is asked once.
  docker::DockerClient client() const { return *client_; }

  void list(const json& containers, int times, int delay_ms = 0) const {
    service_.script({{"method", "GET"}, {"path", "/v1.41/containers/json"}, {"times", times}, {"json", containers},
                     {"delayMs", delay_ms}});
  }
  void inspect(const std::string& id, const json& record, int times = 1) const {
    service_.script({{"method", "GET"}, {"path", "/v1.41/containers/" + id + "/json"}, {"times", times},
                     {"json", record}});
  }
  // The engine no longer knows the container.
  void missing(const std::string& id, int times = 5) const {
    service_.script({{"method", "GET"}, {"path", "/v1.41/containers/" + id + "/json"}, {"times", times},
                     {"status", 404}, {"json", {{"message", "No such container: " + id}}}});
  }
  // The log stream of a container without a TTY (the client inspects it first to learn that).
  void logs(const std::string& id, const std::string& stream_bytes, int delay_ms = 0) const {
    inspect(id, {{"Id", id}, {"Config", {{"Tty", false}}}});
    service_.script({{"method", "GET"}, {"path", "/v1.41/containers/" + id + "/logs"},
                     {"bodyBase64", base64(stream_bytes)}, {"delayMs", delay_ms}});
  }
  json requests(const std::string& path) const { return service_.get("requests?path=" + path); }

 private:
  const testing_support::ServiceProcess& service_;
  std::unique_ptr<docker::DockerClient> client_;
};

}  // namespace varnex::desktop::services::engine_script
