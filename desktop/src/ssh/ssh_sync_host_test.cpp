#include "desktop/src/ssh/ssh_sync_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <string>

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "common/testing/http_listener.h"
#include "common/testing/scoped_env.h"
#include "common/testing/service_process.h"
#include "common/testing/ssh_tools.h"
#include "desktop/src/ssh/testing/ssh_settings_cases.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::ssh {
namespace {

using testing::ssh_settings_for;

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ServiceSuite;

constexpr const char* kToken = "ct-sync-7f3e1b-secret";
constexpr const char* kRoute = "/gateway/us-east1/install/sync-host";

TEST(SyncHostRecords, UrlBodyAndMode) {
  EXPECT_EQ(sync_host_url("https://gw.example.org/gateway/eu"), "https://gw.example.org/gateway/eu/install/sync-host");
  EXPECT_EQ(sync_host_url("https://gw.example.org/gateway/eu///"), "https://gw.example.org/gateway/eu/install/sync-host");

  const auto s = ssh_settings_for(true, {"lab", "hpc", "edge"}, {"hpc"});
  EXPECT_EQ(sync_host_request_json(sync_host_request(s)),
            R"({"hostNames":["lab","hpc","edge"],"slurmSshHostNames":["hpc"],"slurmApiUrls":[]})");
  EXPECT_EQ(sync_host_request_json({}), R"({"hostNames":[],"slurmSshHostNames":[],"slurmApiUrls":[]})");

  struct Case {
    const char* what;
    SshSettings settings;
    HostSyncMode mode;
  } cases[] = {
      {"enabled with hosts", ssh_settings_for(true, {"lab"}), HostSyncMode::Sync},
      {"enabled, Slurm heads only", ssh_settings_for(true, {}, {"hpc"}), HostSyncMode::Clear},
      {"disabled with hosts", ssh_settings_for(false, {"lab"}), HostSyncMode::Clear},
      {"defaults", {}, HostSyncMode::Clear},
  };
  for (const auto& c : cases) EXPECT_EQ(host_sync_mode(c.settings), c.mode) << c.what;
}

// The token goes over https anywhere and over plain http only to this machine.
TEST(SyncHostRecords, WhereTheTokenMayTravel) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://gw.example.org/gateway/eu", true},
      {"https://10.0.0.5:8443/g", true},
      {"http://127.0.0.1:3000/gateway/us-east1", true},
      {"http://127.8.9.10/g", true},
      {"http://localhost:3000/g", true},
      {"http://[::1]:3000/g", true},
      {"HTTP://LOCALHOST/g", true},
      {"http://gw.example.org/gateway/eu", false},
      {"http://10.0.0.5/g", false},
      {"http://127.0.0.1.nip.io/g", false},
      {"http://localhost@gw.example.org/g", false},
      {"ws://127.0.0.1/g", false},
      {"ftp://gw.example.org/g", false},
      {"gw.example.org/g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_may_travel_to(c.url), c.allowed) << c.url;
}

// The gateway of the hosted-service stand-in, at the address the allocation hands out.
class HostSync : public ServiceSuite {
 protected:
  static std::string gateway() { return service_->url("/gateway/us-east1"); }
  static json calls() { return service_->get("sync-host")["calls"]; }
  static json rows() { return service_->get("sync-host")["rows"]; }
  static json recorded() { return service_->get("requests?path=" + http::url_encode(kRoute, "/")); }
  static HostSyncPolicy quick(int attempts = 8) {
    HostSyncPolicy p;
    p.attempts = attempts;
    p.pauses = {10ms, 20ms};
    p.request_limit = 5s;
    return p;
  }
  void expect_token_never_logged() {
    for (const auto& r : cap_.sink().records())
      EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.target << ": " << r.message;
  }

  log::ScopedCapture cap_;
};

TEST_F(HostSync, PostPublishesTheListsAndDeleteClearsThem) {
  const auto s = ssh_settings_for(true, {"lab", "hpc"}, {"hpc"});
  ASSERT_TRUE(sync_ssh_hosts(gateway() + "//", kToken, sync_host_request(s), HostSyncMode::Sync, quick()).ok());
  auto seen = recorded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(rows(), json::parse(R"([{"region":"us-east1","token":")" + std::string(kToken) +
                                R"(","hostNames":["lab","hpc"],"slurmSshHostNames":["hpc"],"slurmApiUrls":[]}])"));
  EXPECT_TRUE(cap_.sink().contains("[SshSyncHost] POST " + gateway() + "/install/sync-host hosts=2 slurm_ssh=1"));
  EXPECT_TRUE(cap_.sink().contains("[SshSyncHost] synced 2 host(s) after 1 attempt(s) (status=200 OK)"));

  ASSERT_TRUE(sync_ssh_hosts(gateway(), kToken, {}, HostSyncMode::Clear, quick()).ok());
  seen = recorded();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["method"], "DELETE");
  EXPECT_EQ(seen[1]["headers"]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[1]["bodyKind"], "empty");
  EXPECT_EQ(rows(), json::array());
  EXPECT_TRUE(cap_.sink().contains("[SshSyncHost] DELETE " + gateway() + "/install/sync-host (SSH forwarding inactive)"));
  EXPECT_TRUE(cap_.sink().contains("[SshSyncHost] cleared ssh_hosts row after 1 attempt(s) (status=200 OK)"));
  expect_token_never_logged();
}

// Statuses the gateway may answer, by method: which end the job, which are retried, and how it ends.
TEST_F(HostSync, StatusesEndOrRetryTheJob) {
  struct Case {
    const char* what;
    HostSyncMode mode;
    std::vector<int> statuses;  // answers in order; afterwards the route itself answers
    int attempts;               // of the policy
    std::size_t sent;
    std::optional<std::string> error;
    const char* line;
  } cases[] = {
      {"POST 503 twice, then accepted", HostSyncMode::Sync, {503, 503}, 8, 3, std::nullopt,
       "[SshSyncHost] attempt 2 got status 503 Service Unavailable; retrying"},
      {"POST 401", HostSyncMode::Sync, {401}, 8, 1, "gateway returned 401 Unauthorized (non-retryable)",
       "[SshSyncHost] sync did not complete: gateway returned 401 Unauthorized (non-retryable)"},
      {"POST 404", HostSyncMode::Sync, {404}, 8, 1, "gateway returned 404 Not Found (non-retryable)",
       "[SshSyncHost] sync did not complete: gateway returned 404 Not Found (non-retryable)"},
      {"DELETE 404 is nothing to clear", HostSyncMode::Clear, {404}, 8, 1, std::nullopt,
       "[SshSyncHost] gateway has no DELETE /install/sync-host route; nothing to clear"},
      {"DELETE 403", HostSyncMode::Clear, {403}, 8, 1, "gateway returned 403 Forbidden (non-retryable)",
       "[SshSyncHost] sync did not complete: gateway returned 403 Forbidden (non-retryable)"},
      {"DELETE 502 then 599", HostSyncMode::Clear, {502, 599}, 8, 3, std::nullopt,
       "[SshSyncHost] delete attempt 2 got status 599 <unknown status code>; retrying"},
      {"POST 503 every time", HostSyncMode::Sync, {503, 503, 503}, 3, 3, "gave up after 3 attempts",
       "[SshSyncHost] sync did not complete: gave up after 3 attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_->reset();
    cap_.sink().clear();
    json responses = json::array();
    for (int status : c.statuses) responses.push_back({{"status", status}, {"json", {{"detail", "scripted"}}}});
    service_->script({{"method", c.mode == HostSyncMode::Sync ? "POST" : "DELETE"}, {"path", kRoute},
                      {"responses", responses}});
    auto done = sync_ssh_hosts(gateway(), kToken, sync_host_request(ssh_settings_for(true, {"lab"})), c.mode,
                               quick(c.attempts));
    EXPECT_EQ(recorded().size(), c.sent);
    if (c.error) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(), *c.error);
    } else {
      EXPECT_TRUE(done.ok()) << done.error();
    }
    EXPECT_TRUE(cap_.sink().contains(c.line));
  }
  expect_token_never_logged();
}

TEST_F(HostSync, NoAnswerIsRetriedAndGivenUp) {
  const std::uint16_t port = [] {
    std::uint16_t p = 0;
    int fd = testing_support::listen_on_loopback(p);  // bound and closed: nothing listens there afterwards
    ::close(fd);
    return p;
  }();
  auto done = sync_ssh_hosts(fmt::format("http://127.0.0.1:{}/gw", port), kToken, {}, HostSyncMode::Clear, quick(2));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "gave up after 2 attempts");
  EXPECT_TRUE(cap_.sink().contains("[SshSyncHost] delete attempt 1 failed: "));
  EXPECT_TRUE(cap_.sink().contains("[SshSyncHost] delete attempt 2 failed: "));
}

// An address of this machine that is not loopback, if it has one.
std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A gateway URL of plain http to another host gets no request at all: whoever listens there would read the token.
// A listener on this machine's own non-loopback address shows that nothing arrives.
TEST_F(HostSync, TheTokenNeverTravelsOverPlainHttpToAnotherHost) {
  auto address = non_loopback_ipv4();
  if (!address) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, address->c_str(), &addr.sin_addr), 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = fmt::format("http://{}:{}/gateway/eu", *address, ntohs(addr.sin_port));

  for (auto mode : {HostSyncMode::Sync, HostSyncMode::Clear}) {
    auto done = sync_ssh_hosts(url, kToken, sync_host_request(ssh_settings_for(true, {"lab"})), mode, quick(2));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "refusing to send the connection token to " + url +
                                "/install/sync-host: the gateway URL is neither https nor loopback");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "a request reached the plain-http gateway";
  ::close(fd);
  EXPECT_FALSE(cap_.sink().contains("[SshSyncHost] POST"));
  expect_token_never_logged();
}

// The scheduled job reads the gateway identity from the runtime environment file; without one nothing is sent.
TEST_F(HostSync, FromTheEnvironmentFileOrNotAtAll) {
  testing_support::TempDir data;
  testing_support::ScopedEnv lad("LOCALAPPDATA", data.path().string());
  const auto env_file = utils::env_file_path();
  const auto s = ssh_settings_for(true, {"lab"});

  struct Missing {
    const char* what;
    utils::EnvEntries entries;
  } missing[] = {
      {"no file", {}},
      {"no token", {{"GATEWAY_URL", gateway()}}},
      {"blank token", {{"GATEWAY_URL", gateway()}, {"CONNECTION_TOKEN", "   "}}},
      {"blank URL", {{"GATEWAY_URL", " "}, {"CONNECTION_TOKEN", kToken}}},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.what);
    cap_.sink().clear();
    if (!m.entries.empty()) ASSERT_TRUE(utils::write_env_file(env_file, m.entries).ok());
    sync_ssh_hosts_from_env(s);
    EXPECT_TRUE(cap_.sink().contains(
        "[SshSyncHost] no gateway identity in .env yet; skipping sync (will re-sync on next project open)"));
  }

  // Surrounding blanks are trimmed away from both.
  ASSERT_TRUE(utils::write_env_file(env_file, {{"GATEWAY_URL", " " + gateway() + "/ "}, {"CONNECTION_TOKEN", std::string(" ") + kToken + " "}}).ok());
  sync_ssh_hosts_from_env(s);
  ASSERT_TRUE(testing_support::eventually([] { return rows().size() == 1; }, 10s));
  sync_ssh_hosts_from_env(ssh_settings_for(false, {"lab"}));
  ASSERT_TRUE(testing_support::eventually([] { return rows().empty() && calls().size() == 2; }, 10s));
  const auto sent = calls();
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[1]["method"], "DELETE");
  for (const auto& c : sent) EXPECT_EQ(c["authorization"], std::string("Bearer ") + kToken);
  expect_token_never_logged();
}

}  // namespace
}  // namespace varnex::desktop::ssh
