#include "desktop/src/platform/docker_connection.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/src/platform/testing/runtime_world.h"

namespace varnex::desktop::platform {
namespace {

using namespace std::chrono_literals;

TEST(DockerConnection, EngineUrlsBracketIpv6Once) {
  EXPECT_EQ(format_docker_host_url("[::1]", 2375), "tcp://[::1]:2375");
  EXPECT_EQ(format_docker_host_url("fd00::5", 2375), "tcp://[fd00::5]:2375");
  EXPECT_EQ(format_docker_host_url("127.0.0.1", 80), "tcp://127.0.0.1:80");
  EXPECT_EQ(format_docker_host_url("localhost", 0), "tcp://localhost:0");
}

TEST(DockerConnection, HostnameOutputGivesTheFirstAddressAsPrinted) {
  EXPECT_EQ(*parse_hostname_ip("172.21.64.2 fd00::5 \n"), "172.21.64.2");
  EXPECT_EQ(*parse_hostname_ip("fd00::5\n"), "fd00::5");
  EXPECT_EQ(parse_hostname_ip(" \n\t").error(), "hostname -I returned empty output");
  EXPECT_EQ(parse_hostname_ip("myhost 10.0.0.1").error(), "hostname -I returned invalid IP: myhost");
  EXPECT_EQ(parse_hostname_ip("fe80::1%eth0").error(), "hostname -I returned invalid IP: fe80::1%eth0");
  EXPECT_EQ(parse_hostname_ip("[::1]").error(), "hostname -I returned invalid IP: [::1]");
}

TEST(DockerConnection, HostOwnedAddressesAreTheOnesThisHostCanListenOn) {
  EXPECT_TRUE(is_host_owned_address("127.0.0.1"));
  EXPECT_FALSE(is_host_owned_address("192.0.2.7"));  // TEST-NET-1, never local
  EXPECT_FALSE(is_host_owned_address("not-an-address"));
}

TEST(DockerConnection, UnallocatedPortGivesAnUncheckedLocalhostClient) {
  const platform::RuntimeState state;  // no port allocated yet
  log::ScopedCapture cap;
  auto client = docker_client(state);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(client->engine_url(), "tcp://localhost:0");
  EXPECT_TRUE(cap.sink().contains("[docker_client] Dockerd port not yet allocated, VM may not be started"));
  EXPECT_TRUE(cap.sink().contains("[docker_client] Connecting via TCP: tcp://localhost:0 (route=unallocated-port)"));
  EXPECT_FALSE(client->ping().ok());
}

TEST(ReadinessWait, EndsWithTheExactTextWhenNoPortIsEverAllocated) {
  const platform::RuntimeState state;  // no port allocated yet
  auto zero = wait_until_ready_windows(state, 0, {1ms, 2ms, 1ms});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind(), wsl::PlatformError::Kind::Message);
  EXPECT_EQ(zero.error().display(),
            "Docker daemon did not become ready within 0s (1 attempts, port 0, no candidate endpoint answered)");

  // Over one second the short back-off makes several attempts, all counted.
  auto one = wait_until_ready_windows(state, 1, {5ms, 20ms, 1ms});
  ASSERT_FALSE(one.ok());
  const std::string text = one.error().display();
  EXPECT_EQ(text.rfind("Docker daemon did not become ready within 1s (", 0), 0u) << text;
  EXPECT_NE(text.find(" attempts, port 0, no candidate endpoint answered)"), std::string::npos) << text;
  EXPECT_EQ(text.find("(1 attempts"), std::string::npos) << text;
}

TEST(ReadinessWait, APortWhereNothingListensFailsWithThatPort) {
  const std::uint16_t port = testing::free_loopback_port();  // free now, so nothing answers there
  ASSERT_NE(port, 0);
  platform::RuntimeState state;
  state.set_dockerd_port(port);
  log::ScopedCapture cap;
  auto result = wait_until_ready_windows(state, 0, {1ms, 2ms, 3000ms});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            fmt::format("Docker daemon did not become ready within 0s (1 attempts, port {}, no candidate endpoint "
                        "answered)",
                        port));
}

}  // namespace
}  // namespace varnex::desktop::platform
