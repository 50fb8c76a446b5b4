// Starts the hosted-service stand-in (node testing/service) on a free loopback port for one test and stops it
// afterwards. Tests script its answers and read what it received through its control API.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>

namespace varnex::testing_support {

// Where the stand-in's error-report sink takes the envelopes of project 42, the project the tests' DSNs name.
inline constexpr const char* kErrorReportEnvelopePath = "/api/42/envelope/";

class ServiceProcess {
 public:
  // Starts and waits (bounded) for the "listening on" line; aborts the test on failure. `host` is the loopback
  // address it listens on (another one than 127.0.0.1 lets a test give the service an origin of its own);
  // `port` 0 takes a free one, another number that port (for pages whose addresses are fixed at build time).
  explicit ServiceProcess(std::string host = "127.0.0.1", int port = 0);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;  // http://<host>:<port><path>

  // Control API helpers.
  void reset() const;
  void script(const nlohmann::json& script) const;
  nlohmann::json get(const std::string& control_path) const;  // GET on /__control/<control_path>
  // POST of `body` on /__control/<control_path>; throws when refused.
  // POST on /__control/<control_path>; its JSON answer (null when the answer is no JSON).
  nlohmann::json post(const std::string& control_path, const nlohmann::json& body) const;

 private:
  std::string host_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A suite whose tests share one service stand-in: started before the suite's first test, stopped after its last,
// and reset before each test, so that no test sees another's script or records. A fixture whose SetUp does more
// resets the service itself.
class ServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new ServiceProcess(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { service_->reset(); }

  // One suite runs at a time, so the suites of one test program can share the slot.
  static inline ServiceProcess* service_ = nullptr;
};

}  // namespace varnex::testing_support
