// Docker Engine API benchmark: the small calls the program makes most (`GET /containers/json`,
// `GET /containers/{id}/json`, `GET /version`) against the real dockerd of the local runtime, with three
// containers present. Each kind of call is measured per request, in rounds where the series take turns:
//   - curl (the baseline): the curl tool given the same address many times in one invocation, so it reuses one
//     connection, timed by its own clock (each transfer's time_total), so the tool's start is not counted;
//   - client (the subject): DockerClient's typed calls (JSON read into the engine's models), its connection kept
//     between calls;
//   - transport, kept connection: the same requests through the client's own transport (an http::DirectClient), the
//     body read but not parsed;
//   - transport, new connection: the same requests through http::send (a libcurl transfer), one connection per
//     request.
// A round's curl and client requests are made in a few blocks in which the two alternate, each block on a new
// connection for both, and which of them goes first changes from block to block and from round to round: both
// meet the same stretch of the machine's load, and neither always follows the other's requests to the engine.
// The transport's series with a kept connection is made in as many blocks, each on a new connection too.
// Beside them, the processor time per call of the client and of the transport with a kept connection: their
// difference is what the typed layer (the answer read into the engine's models) costs per call; and the client's
// median call over curl's median transfer (each request timed alone), which bursts of other work on the machine
// hardly move.
// Every round prints each kind's figures and ratios to curl; the end prints the medians over the rounds, the
// medians of the rounds' client/curl ratios (of the totals and of the median calls) and the machine's load
// (printed at the start too). Every failed call prints its text (a failed round of a kind is left out of the
// medians).
//
// One command from a fresh checkout, as root (the runtime's engine needs it); the arguments are optional:
//   bash -c 'source scripts/lib.sh && install_debian_packages && use_compiler_cache && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CACHE_ARGS[@]}" && cmake --build build -j 3 --target varnex-bench-docker-api && standins_on_path && build/bench/docker_api/varnex-bench-docker-api [requests per kind of call=100] [rounds=5]'
#include <fcntl.h>
#include <time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/docker/docker_client.h"
#include "common/http/direct_client.h"
#include "common/http/http_client.h"
#include "bench/timing.h"
#include "common/result.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"

extern char** environ;

namespace {

namespace http = varnex::http;
namespace docker = varnex::docker;
using varnex::Result;
using varnex::Status;
using varnex::err;
using Clock = std::chrono::steady_clock;

int g_requests = 100;
int g_rounds = 5;
// How many blocks a round's curl and client requests are made in (fewer when there are fewer requests).
constexpr int kBlocks = 4;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs curl on `urls` in one invocation (bodies discarded): the seconds its transfers took by its own clock
// (the sum of each transfer's time_total, so the tool's start, which varies the most on a busy machine, is not
// in it), each transfer's seconds added to `each`; or what curl said on its error output with how it ended.
Result<double> run_curl(const std::vector<std::string>& urls, const std::filesystem::path& folder,
                        std::vector<double>& each) {
  // Each address after its own --output, so every body is discarded; one time per transfer on the output.
  std::vector<std::string> ordered = {"curl", "--silent", "--show-error", "--fail", "--write-out", "%{time_total}\\n"};
  for (const auto& url : urls) ordered.insert(ordered.end(), {"--output", "/dev/null", url});
  std::vector<char*> argv;
  for (auto& a : ordered) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto times_file = folder / "curl-times.txt", error_file = folder / "curl-errors.txt";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, times_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return err(fmt::format("curl could not start: {}", std::strerror(spawned)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::ifstream in(times_file);
    double total = 0;
    std::vector<double> times;
    for (double t; in >> t;) {
      total += t;
      times.push_back(t);
    }
    if (times.size() == urls.size()) {
      each.insert(each.end(), times.begin(), times.end());
      return total;
    }
    return err(fmt::format("curl reported {} transfer times for {} addresses", times.size(), urls.size()));
  }
  std::ifstream in(error_file);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  const std::string how = WIFEXITED(status) ? fmt::format("exit {}", WEXITSTATUS(status))
                                            : fmt::format("signal {}", WTERMSIG(status));
  return err(fmt::format("curl ended with {}: {}", how, said.empty() ? "(nothing on its error output)" : said));
}

// The processor time this thread has used, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Times `n` calls of `call`: the seconds they took (and, when asked, the processor seconds this thread spent on
// them, which the engine's own time and the machine's load hardly touch, and each call's seconds), or the first
// failure's text with which call it was.
Result<double> time_calls(int n, const std::function<Status()>& call, double* cpu_seconds = nullptr,
                          std::vector<double>* each = nullptr) {
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (int i = 0; i < n; ++i) {
    const auto call_start = Clock::now();
    if (auto done = call(); !done) return err(fmt::format("call {} of {}: {}", i + 1, n, done.error()));
    if (each) each->push_back(seconds_since(call_start));
  }
  if (cpu_seconds) *cpu_seconds = thread_cpu_seconds() - cpu_start;
  return seconds_since(start);
}

// One request through the transport alone: its failure, or an answer other than 200, with the answer's text.
Status transport_status(const http::Response& answer) {
  if (!answer.ok()) return err(fmt::format("transport error: {}", answer.error_text));
  if (answer.status != 200) return err(fmt::format("status {}: {}", answer.status, answer.body.substr(0, 2000)));
  return {};
}

class DockerApiBench : public varnex::desktop::local_runtime::windows::testing::EngineRuntimeFixture {};

TEST_F(DockerApiBench, SmallCalls) {
  const std::string base = fmt::format("http://127.0.0.1:{}", runtime().dockerd_port());
  const auto client = docker::DockerClient::connect(base);
  ASSERT_TRUE(client.ok()) << client.error();
  pull(*client);
  std::string id;
  // Containers without a health check (the image's own is turned off): a check's runs take the container's lock
  // and would be measured too.
  for (int i = 0; i < 3; ++i) {
    id = create_and_start(*client, fmt::format("bench_{}", i),
                          {{"Image", image()},
                           {"Entrypoint", {"/bin/sh", "-c"}},
                           {"Cmd", {"trap 'exit 0' TERM; while :; do sleep 1; done"}},
                           {"Healthcheck", {{"Test", {"NONE"}}}},
                           {"HostConfig", {{"NetworkMode", "none"}}}});
  }
  ASSERT_FALSE(id.empty());
  auto version = client->api_version();
  ASSERT_TRUE(version.ok()) << version.error();
  const std::string prefix = base + "/v" + version->text();
  struct Kind {
    const char* name;
    std::string url;
    std::function<Status(const docker::DockerClient&)> call;
  };
  auto status_of = [](const auto& result) -> Status {
    if (!result) return err(result.error());
    return {};
  };
  const std::vector<Kind> kinds = {
      {"GET /containers/json", prefix + "/containers/json?all=false&size=false",
       [&](const docker::DockerClient& c) { return status_of(c.list_containers({})); }},
      {"GET /containers/{id}/json", prefix + "/containers/" + id + "/json?size=false",
       [&](const docker::DockerClient& c) { return status_of(c.inspect_container(id)); }},
      {"GET /version", base + "/version", [&](const docker::DockerClient& c) { return status_of(c.version()); }},
  };
  const int n = g_requests;

  struct Figures {
    std::vector<double> curl, client, kept, fresh;  // microseconds per request, one figure per counted round
    std::vector<double> client_cpu, kept_cpu;        // processor microseconds per request
    std::vector<double> client_ratio;                // the client's time over curl's, one per counted round
    std::vector<double> call_ratio;  // the client's median call over curl's median transfer, one per counted round
  };
  std::vector<Figures> figures(kinds.size());
  int failures = 0;
  fmt::print("{} requests of each kind per round, {} rounds after one warm-up round; microseconds per request, "
             "ratios to curl; {}\n",
             n, g_rounds, varnex::bench::machine_load());
  const auto header = fmt::format("{:<27} {:>8} {:>16} {:>18} {:>22} {:>20} {:>24}\n", "", "curl", "client (kept)",
                                  "transport (kept)", "transport (per call)", "CPU client/transport",
                                  "median call client/curl");
  for (int round = 0; round < g_rounds + 1; ++round) {  // the first round warms up and is not counted
    fmt::print("{}\n{}", round == 0 ? std::string("warm-up round") : fmt::format("round {} of {}", round, g_rounds),
               header);
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const Kind& kind = kinds[k];
      // Every series runs even after another failed, so each failure of the round is seen.
      std::vector<std::string> failed;
      auto seconds = [&](const char* series, Result<double> took) {
        if (took) return *took;
        failed.push_back(fmt::format("{} ({}): {}", kind.name, series, took.error()));
        return 0.0;
      };
      double curl_s = 0, client_s = 0, client_cpu_s = 0, kept_cpu_s = 0;
      // Each request's own time beside the totals: a median of them is hardly moved by the bursts of other work
      // on the machine that move a total.
      std::vector<double> curl_each, client_each;
      const int blocks = std::min(kBlocks, n);
      for (int block = 0; block < blocks; ++block) {
        const int count = n / blocks + (block < n % blocks ? 1 : 0);
        // A new client for each block, so its first call pays for the connection as curl's does; the version is
        // settled beforehand as the program's clients have it after their first call, and before curl runs, so
        // the engine's work for GET /version (it asks its runtimes for theirs) is over when either is timed.
        auto fresh_client = docker::DockerClient::connect(base);
        ASSERT_TRUE(fresh_client.ok()) << fresh_client.error();
        const auto settled = fresh_client->api_version();
        const auto curl_block = [&] {
          curl_s += seconds("curl", run_curl(std::vector<std::string>(count, kind.url), base_, curl_each));
        };
        const auto client_block = [&] {
          double cpu_s = 0;
          client_s += seconds("client", [&]() -> Result<double> {
            if (!settled) return err("settling the API version: " + settled.error());
            return time_calls(count, [&] { return kind.call(*fresh_client); }, &cpu_s, &client_each);
          }());
          client_cpu_s += cpu_s;
        };
        if ((round + block) % 2 == 0) {
          curl_block();
          client_block();
        } else {
          client_block();
          curl_block();
        }
      }

      http::Request request;
      request.url = kind.url;
      request.body_limit = docker::kMaxAnswerBytes;
      request.decode_content = false;  // as the client asks: the engine's requests offer no encodings
      request.keep_headers = false;    // and it reads no header of an answer
      // In the same blocks as the client, each on a new connection, so the two processor times differ by the typed
      // layer alone and not by how many connections were made.
      double kept_s = 0;
      for (int block = 0; block < blocks; ++block) {
        const int count = n / blocks + (block < n % blocks ? 1 : 0);
        const http::DirectClient kept;
        double cpu_s = 0;
        kept_s += seconds("transport, kept",
                          time_calls(count, [&] { return transport_status(kept.send(request)); }, &cpu_s));
        kept_cpu_s += cpu_s;
      }
      const double fresh_s =
          seconds("transport, per call", time_calls(n, [&] { return transport_status(http::send(request)); }));

      if (!failed.empty()) {
        failures += static_cast<int>(failed.size());
        for (const auto& text : failed) ADD_FAILURE() << text;
        fmt::print("{:<27} failed (left out)\n", kind.name);
        continue;
      }
      const double curl = curl_s / n * 1e6;
      const double client_us = client_s / n * 1e6, kept_us = kept_s / n * 1e6, fresh_us = fresh_s / n * 1e6;
      const double client_cpu = client_cpu_s / n * 1e6, kept_cpu = kept_cpu_s / n * 1e6;
      const double curl_call = median(curl_each) * 1e6, client_call = median(client_each) * 1e6;
      fmt::print("{:<27} {:>8.0f} {:>8.0f} ({:.2f}) {:>10.0f} ({:.2f}) {:>14.0f} ({:.2f}) {:>11.0f} / {:<6.0f} "
                 "{:>10.0f} / {:<5.0f} ({:.2f})\n",
                 kind.name, curl, client_us, client_us / curl, kept_us, kept_us / curl, fresh_us, fresh_us / curl,
                 client_cpu, kept_cpu, client_call, curl_call, client_call / curl_call);
      std::fflush(stdout);  // a round takes a while: its lines show as it ends, also when the output is a file
      if (round == 0) continue;
      figures[k].curl.push_back(curl);
      figures[k].client.push_back(client_us);
      figures[k].kept.push_back(kept_us);
      figures[k].fresh.push_back(fresh_us);
      figures[k].client_cpu.push_back(client_cpu);
      figures[k].client_ratio.push_back(client_us / curl);
      figures[k].call_ratio.push_back(client_call / curl_call);
      figures[k].kept_cpu.push_back(kept_cpu);
    }
  }
  fmt::print("medians over the counted rounds{}\n{}",
             failures > 0 ? fmt::format(" ({} failures, their rounds left out)", failures) : std::string(), header);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (figures[k].curl.empty()) {
      fmt::print("{:<27} no round counted\n", kinds[k].name);
      continue;
    }
    const double curl = median(figures[k].curl);
    const double client = median(figures[k].client), kept = median(figures[k].kept), fresh = median(figures[k].fresh);
    fmt::print("{:<27} {:>8.0f} {:>8.0f} ({:.2f}) {:>10.0f} ({:.2f}) {:>14.0f} ({:.2f}) {:>11.0f} / {:<6.0f} "
               "{:>18.2f}\n",
               kinds[k].name, curl, client, client / curl, kept, kept / curl, fresh, fresh / curl,
               median(figures[k].client_cpu), median(figures[k].kept_cpu), median(figures[k].call_ratio));
  }
  fmt::print("median of the rounds' client/curl ratios:");
  for (std::size_t k = 0; k < kinds.size(); ++k)
    if (!figures[k].client_ratio.empty()) fmt::print(" {} {:.2f};", kinds[k].name, median(figures[k].client_ratio));
  fmt::print(" {}\n", varnex::bench::machine_load());
  fmt::print("median of the rounds' median-call client/curl ratios:");
  for (std::size_t k = 0; k < kinds.size(); ++k)
    if (!figures[k].call_ratio.empty()) fmt::print(" {} {:.2f};", kinds[k].name, median(figures[k].call_ratio));
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_requests = std::max(2, std::atoi(argv[1]));
  if (argc > 2) g_rounds = std::max(1, std::atoi(argv[2]));
  return RUN_ALL_TESTS();
}
