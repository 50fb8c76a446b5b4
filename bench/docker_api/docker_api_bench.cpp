// Docker Engine API benchmark: the small calls the program makes most (`GET /containers/json`,
// `GET /containers/{id}/json`, `GET /version`) against the real dockerd of the local runtime, with three
// containers present. Each kind of call is measured per request, in rounds that take turns:
//   - curl: the curl tool given the same address many times in one invocation, so it reuses one connection;
//     the cost of starting the tool is taken out by also timing an invocation with the address once;
//   - client: DockerClient's typed calls (JSON read into the engine's models), its connection kept between calls;
//   - transport, kept connection: the same requests through one http::Client, the body left unread;
//   - transport, new connection: the same requests through http::send, one connection per request, as every
//     call made before connections were kept.
// Prints the medians over the rounds and each one's ratio to curl; "per call" against "kept" is the gain of
// keeping connections.
//
//   varnex-bench-docker-api [requests per kind of call=100] [rounds=5]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/docker/docker_client.h"
#include "common/http/http_client.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"

extern char** environ;

namespace {

namespace platform = varnex::desktop::platform;
namespace http = varnex::http;
using Clock = std::chrono::steady_clock;

int g_requests = 100;
int g_rounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs curl on `urls` in one invocation (output discarded); the wall time in seconds, or a negative figure on
// failure.
double run_curl(const std::vector<std::string>& urls) {
  // Each address after its own --output, so every body is discarded.
  std::vector<std::string> ordered = {"curl", "--silent", "--show-error", "--fail"};
  for (const auto& url : urls) ordered.insert(ordered.end(), {"--output", "/dev/null", url});
  std::vector<char*> argv;
  for (auto& a : ordered) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

class DockerApiBench : public varnex::desktop::services::EngineRuntimeFixture {};

TEST_F(DockerApiBench, SmallCalls) {
  const std::string base = fmt::format("http://127.0.0.1:{}", runtime().dockerd_port());
  const auto client = varnex::docker::DockerClient::connect(base);
  ASSERT_TRUE(client.ok()) << client.error();
  pull(*client);
  std::string id;
  // Containers without a health check: a check's runs take the container's lock and would be measured too.
  for (int i = 0; i < 3; ++i) {
    id = create_and_start(*client, fmt::format("bench_{}", i),
                          {{"Image", image()},
                           {"Entrypoint", {"/bin/sh", "-c"}},
                           {"Cmd", {"trap 'exit 0' TERM; while :; do sleep 1; done"}},
                           {"HostConfig", {{"NetworkMode", "none"}}}});
  }
  ASSERT_FALSE(id.empty());
  auto version = client->api_version();
  ASSERT_TRUE(version.ok()) << version.error();
  const std::string prefix = base + "/v" + version->text();
  struct Kind {
    const char* name;
    std::string url;
    std::function<bool(const varnex::docker::DockerClient&)> call;
  };
  const std::vector<Kind> kinds = {
      {"GET /containers/json", prefix + "/containers/json?all=false&size=false",
       [](const auto& c) { return c.list_containers({}).ok(); }},
      {"GET /containers/{id}/json", prefix + "/containers/" + id + "/json?size=false",
       [&](const auto& c) { return c.inspect_container(id).ok(); }},
      {"GET /version", base + "/version", [](const auto& c) { return c.version().ok(); }},
  };
  const int n = g_requests;

  struct Figures {
    std::vector<double> curl, client, kept, fresh;  // microseconds per request, one figure per round
  };
  std::vector<Figures> figures(kinds.size());
  for (int round = 0; round < g_rounds + 1; ++round) {  // the first round warms up and is not counted
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const Kind& kind = kinds[k];
      const std::vector<std::string> urls(n, kind.url);
      const double curl_all = run_curl(urls);
      const double curl_one = run_curl({kind.url});
      ASSERT_GT(curl_all, 0) << "curl failed";
      ASSERT_GT(curl_one, 0) << "curl failed";

      // A new client for each series, so its first call pays for the connection as curl's does; the version is
      // settled beforehand as the program's clients have it after their first call.
      auto fresh_client = varnex::docker::DockerClient::connect(base);
      ASSERT_TRUE(fresh_client.ok());
      ASSERT_TRUE(fresh_client->api_version().ok());
      auto start = Clock::now();
      for (int i = 0; i < n; ++i) ASSERT_TRUE(kind.call(*fresh_client)) << kind.name;
      const double client_s = seconds_since(start);

      auto transport = [&](auto&& send) {
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
          http::Request r;
          r.url = kind.url;
          r.body_limit = varnex::docker::kMaxAnswerBytes;
          auto answer = send(r);
          if (!answer.ok() || answer.status != 200) {
            ADD_FAILURE() << kind.url << ": " << answer.status << " " << answer.error_text;
            return 0.0;
          }
        }
        return seconds_since(start);
      };
      const http::Client kept;
      const double kept_s = transport([&](const http::Request& r) { return kept.send(r); });
      const double fresh_s = transport([](const http::Request& r) { return http::send(r); });
      if (round == 0) continue;
      figures[k].curl.push_back((curl_all - curl_one) / (n - 1) * 1e6);
      figures[k].client.push_back(client_s / n * 1e6);
      figures[k].kept.push_back(kept_s / n * 1e6);
      figures[k].fresh.push_back(fresh_s / n * 1e6);
    }
  }
  fmt::print("{} requests of each kind per round, {} rounds; medians in microseconds per request, ratios to curl\n",
             n, g_rounds);
  fmt::print("{:<27} {:>8} {:>16} {:>18} {:>22}\n", "", "curl", "client (kept)", "transport (kept)",
             "transport (per call)");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const double curl = median(figures[k].curl);
    const double client = median(figures[k].client), kept = median(figures[k].kept), fresh = median(figures[k].fresh);
    fmt::print("{:<27} {:>8.0f} {:>8.0f} ({:.2f}) {:>10.0f} ({:.2f}) {:>14.0f} ({:.2f})\n", kinds[k].name, curl, client,
               client / curl, kept, kept / curl, fresh, fresh / curl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_requests = std::max(2, std::atoi(argv[1]));
  if (argc > 2) g_rounds = std::max(1, std::atoi(argv[2]));
  return RUN_ALL_TESTS();
}
