/*
 * Finds an address where dockerd answers a ping and makes a client for it. resolve_docker_endpoint
 * does the search: both loopback addresses in parallel, then the address the distribution reports
 * for itself. docker_client searches once and settles for an unpinged client, while
 * wait_until_ready_windows repeats the search with growing pauses until a ping succeeds or time
 * runs out. No result is kept between calls; port and address are determined anew. Stop tokens
 * pass from the waiting loop down to the pings and the child process, so a slow attempt can be cut
 * off.
 */
#include "desktop/src/platform/docker_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/docker/engine_errors.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/process/cli.h"

namespace varnex::desktop::platform {
namespace {

using namespace std::chrono_literals;

std::string loopback_tried() { return fmt::format("{}, {}", LOOPBACK_CANDIDATES[0], LOOPBACK_CANDIDATES[1]); }

}  // namespace

std::string format_docker_host_url(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) return fmt::format("tcp://[{}]:{}", host, port);
  return fmt::format("tcp://{}:{}", host, port);
}

std::optional<docker::DockerClient> probe_docker_host(std::string_view host, std::uint16_t port, std::stop_token stop) {
  const std::string url = format_docker_host_url(host, port);
  // A constructed client says nothing about dockerd; only the ping below does. Either failure is
  // logged at debug level and becomes nullopt, since silence is normal while dockerd boots.
  auto client = docker::DockerClient::connect(url);
  if (!client) {
    VLOG_DEBUG(kDockerLogTarget, "[docker_client] Probe {}: client construction failed: {}", url, client.error());
    return std::nullopt;
  }
  docker::CallOptions call;
  call.timeout = kProbePingLimit;
  call.stop = stop;
  auto ping = client->ping(call);
  if (!ping) {
    if (docker::is_timeout_error(ping.error())) {
      VLOG_DEBUG(kDockerLogTarget, "[docker_client] Probe {}: ping timed out after {}s", url, kProbePingLimit.count());
    } else {
      VLOG_DEBUG(kDockerLogTarget, "[docker_client] Probe {}: ping failed: {}", url, ping.error());
    }
    return std::nullopt;
  }
  return std::move(client).value();
}

// Each candidate gets a thread that queues exactly one entry, empty when the ping failed. The
// calling thread takes the entries in order of completion and runs `on_result` itself, so the
// callback is never entered by two threads at once.
void probe_docker_candidates(const std::vector<std::string>& candidates, std::uint16_t port,
                             const std::function<bool(std::optional<ProbeHit>)>& on_result, std::stop_token stop) {
  struct Results {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::optional<ProbeHit>> done;
  };
  auto results = std::make_shared<Results>();
  // The probes have two reasons to end, the caller's stop request and an accepted result, and the
  // caller's token can only be watched, not triggered. If the caller has already stopped, the
  // callback fires during its construction and the probes start with a stopped token.
  std::stop_source inner;
  std::stop_callback forward(stop, [&inner] { inner.request_stop(); });
  std::vector<std::jthread> probes;
  probes.reserve(candidates.size());
  for (const auto& host : candidates) {
    // The lambda takes no stop_token parameter, so a jthread's own stop request would not reach
    // the ping; the token of `inner` does.
    probes.emplace_back([results, host, port, token = inner.get_token()] {
      std::optional<ProbeHit> hit;
      // The ping runs before the lock is taken, so a slow candidate does not hold back the results
      // of others.
      if (auto client = probe_docker_host(host, port, token)) hit = ProbeHit{host, std::move(*client)};
      std::lock_guard lock(results->m);
      results->done.push_back(std::move(hit));
      results->cv.notify_all();
    });
  }
  // One entry per candidate means that counting them is enough to know when to stop waiting.
  for (std::size_t seen = 0; seen < candidates.size(); ++seen) {
    std::optional<ProbeHit> next;
    {
      std::unique_lock lock(results->m);
      results->cv.wait(lock, [&] { return !results->done.empty(); });
      next = std::move(results->done.front());
      results->done.pop_front();
    }
    // Called with the lock released, so probes can deliver while the callback works.
    if (!on_result(std::move(next))) break;
  }
  // Abandons the probes still running; each ends at once on the stop request and is joined here.
  inner.request_stop();
}

Result<std::string> parse_hostname_ip(std::string_view output) {
  const std::string_view text = text::trim_ascii_space(output);
  if (text.empty()) return err("hostname -I returned empty output");
  // With a single token `end` is npos, and substr then takes the whole text.
  const auto end = text.find_first_of(" \t\r\n\v\f");
  const std::string first(text.substr(0, end));
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, first.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, first.c_str(), &v6) != 1)
    return err(fmt::format("hostname -I returned invalid IP: {}", first));
  return first;
}

Result<std::string> get_wsl_ip(std::stop_token stop) {
  process::Command command(wsl::kWslProgram, {"-d", wsl::kDistroName, "--", "hostname", "-I"});
  command.creation_flags = process::CREATE_NO_WINDOW;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  process::log_command_start(command);
  // Taken before the spawn, so the time to start the child counts towards the limit.
  const auto deadline = std::chrono::steady_clock::now() + kWslIpLimit;
  auto spawned = process::spawn(command);
  if (!spawned) return err(fmt::format("Failed to run hostname -I in WSL: {}", spawned.error()));
  process::Child child = std::move(spawned).value();

  // The kill must come before the wait, which would otherwise last as long as the child does. A
  // stop request leaves by the same path and carries the same message.
  const auto timed_out = [&]() -> Result<std::string> {
    (void)child.kill();
    (void)child.wait();
    return err(fmt::format("hostname -I in WSL timed out after {}s", kWslIpLimit.count()));
  };

  // Both outputs are read in one loop so the 5-second limit bounds the whole run, however the child behaves.
  std::string out, errs;
  // An empty optional marks an output that has ended; the loop runs until both are empty.
  std::optional<process::Pipe> pipes[2] = {std::move(child.stdout_pipe), std::move(child.stderr_pipe)};
  std::string* sinks[2] = {&out, &errs};
  for (;;) {
    pollfd fds[2];
    int n = 0;
    // The poll array holds only open pipes, so `which` maps a slot back to its pipe: once stdout
    // has ended, slot 0 is stderr and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]) {
        fds[n] = {pipes[i]->fd(), POLLIN, 0};
        which[n++] = i;
      }
    }
    if (n == 0) break;
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return timed_out();
    // The 50 ms timeout brings the loop back to the stop and deadline test even when the child
    // prints nothing.
    const int ready = ::poll(fds, n, 50);
    if (ready < 0 && errno != EINTR) return err(fmt::format("Failed to run hostname -I in WSL: {}", std::strerror(errno)));
    // After a timeout or an interrupted poll there is nothing to read, and after an interruption
    // revents cannot be relied on, so the slots are skipped.
    for (int k = 0; k < n && ready > 0; ++k) {
      // Any event leads to a read, not just POLLIN: a hang-up without data then reads as the end
      // and closes the pipe.
      if (fds[k].revents == 0) continue;
      char buffer[4096];
      auto got = pipes[which[k]]->read(buffer, sizeof buffer);
      if (!got || *got == 0) {
        pipes[which[k]].reset();
      } else {
        sinks[which[k]]->append(buffer, *got);
      }
    }
  }
  std::optional<std::uint32_t> status;
  // Closed outputs do not prove that the child has exited, so its status is polled under the same
  // deadline instead of waiting without a bound.
  while (!status) {
    auto polled = child.try_wait();
    if (!polled) return err(fmt::format("Failed to run hostname -I in WSL: {}", polled.error()));
    status = *polled;
    if (status) break;
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(20ms);
  }
  if (*status != 0) {
    // The signed cast prints 4294967295 as -1.
    return err(fmt::format("hostname -I exited with Some({}): {}", static_cast<std::int32_t>(*status),
                           text::trim_ascii_space(text::decode_utf8_lossy(errs))));
  }
  return parse_hostname_ip(text::decode_utf8_lossy(out));
}

bool is_host_owned_address(std::string_view address) {
  const std::string text(address);
  // Zeroed storage leaves the port at 0, so the system picks a free one and a port already in use
  // cannot spoil the test. The storage fits either address family.
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket the answer is "not owned", and the caller goes on to ping the address.
  if (fd < 0) return false;
  // Binding fails for an address that no local interface has, which answers the question without
  // listing the interfaces.
  const bool owned = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return owned;
}

EndpointResolution resolve_docker_endpoint(std::uint16_t port, std::stop_token stop,
                                           const platform::RuntimeState* runtime) {
  std::optional<ProbeHit> found;
  probe_docker_candidates(
      {std::string(LOOPBACK_CANDIDATES[0]), std::string(LOOPBACK_CANDIDATES[1])}, port,
      [&](std::optional<ProbeHit> hit) {
        // An empty result asks for the next one and the first hit ends the probing, so the
        // loopback address that answers sooner wins, whatever its place in the list.
        if (!hit) return true;
        found = std::move(hit);
        return false;
      },
      stop);
  if (found) return DockerEndpoint{std::move(found->client), format_docker_host_url(found->host, port), "loopback"};
  const std::string tried = loopback_tried();

  std::optional<platform::RuntimeState::DistroUse> use;
  if (runtime) {
    use = runtime->use_distro();
    // An empty use means that the close has begun; running a command now could start the
    // distribution again.
    if (!use) {
      VLOG_INFO(kDockerLogTarget, "[docker_client] The local runtime is closing; loopback is the only candidate");
      return DockerFallback{"127.0.0.1", tried};
    }
  }
  auto ip = get_wsl_ip(stop);
  // The use covers only the command inside the distribution and is given up before the ping.
  use.reset();
  if (!ip) {
    VLOG_WARN(kDockerLogTarget, "[docker_client] Failed to get WSL IP ({}); loopback is the only candidate", ip.error());
    return DockerFallback{"127.0.0.1", tried};
  }
  // Tested before the ping, so that the fallback names loopback and not this address.
  if (is_host_owned_address(*ip)) {
    VLOG_INFO(kDockerLogTarget,
              "[docker_client] WSL IP {} is a host-owned address (mirrored networking) — skipping it; loopback is the "
              "only valid route",
              *ip);
    return DockerFallback{"127.0.0.1", tried};
  }
  VLOG_INFO(kDockerLogTarget, "[docker_client] Resolved WSL IP: {}", *ip);
  if (auto client = probe_docker_host(*ip, port, stop))
    return DockerEndpoint{std::move(*client), format_docker_host_url(*ip, port), "wsl-ip"};
  return DockerFallback{*ip, fmt::format("{} and {}", tried, *ip)};
}

Result<docker::DockerClient> docker_client(const platform::RuntimeState& state) {
  const std::uint16_t port = state.dockerd_port();
  // Port 0 stands for "not allocated", so there is nothing to probe and the client is built at
  // once.
  if (port == 0) {
    VLOG_WARN(kDockerLogTarget, "[docker_client] Dockerd port not yet allocated, VM may not be started");
    const std::string url = fmt::format("tcp://{}:{}", "localhost", 0);
    VLOG_INFO(kDockerLogTarget, "[docker_client] Connecting via TCP: {} (route=unallocated-port)", url);
    return docker::DockerClient::connect(url);
  }
  // The empty token never stops, so only the limits bound this call: 2 s for the loopback pair, 5
  // s for the look-up and 2 s for the last ping, about 9 s together.
  auto resolved = resolve_docker_endpoint(port, {}, &state);
  if (auto* endpoint = std::get_if<DockerEndpoint>(&resolved)) {
    VLOG_INFO(kDockerLogTarget, "[docker_client] Connecting via TCP: {} (route={})", endpoint->url, endpoint->route);
    return std::move(endpoint->client);
  }
  const auto& fallback = std::get<DockerFallback>(resolved);
  const std::string url = format_docker_host_url(fallback.host, port);
  VLOG_WARN(kDockerLogTarget,
            "[docker_client] No Docker endpoint answered on port {} (tried {}); returning unverified client for {}. "
            "Normal while dockerd is still booting; startup callers re-resolve via wait_until_ready_windows.",
            port, fallback.tried, url);
  VLOG_INFO(kDockerLogTarget, "[docker_client] Connecting via TCP: {} (route=unverified-fallback)", url);
  return docker::DockerClient::connect(url);
}

wsl::PlatformStatus wait_until_ready_windows(const platform::RuntimeState& state, std::uint64_t limit_secs,
                                                  const ReadyWaitOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(limit_secs);
  auto delay = options.initial_delay;
  std::uint32_t attempt = 0;
  for (;;) {
    ++attempt;
    const std::uint16_t port = state.dockerd_port();
    // Without a port the attempt still counts, but it goes straight to the deadline test and the
    // pause.
    if (port != 0) {
      const auto now = std::chrono::steady_clock::now();
      auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(now < deadline ? deadline - now : 0ms);
      // Gives a late attempt a fair chance: with 200 ms left and the default options it still gets
      // 1000 ms.
      if (budget < options.min_budget) budget = options.min_budget;
      // The resolution runs beside this wait so that it can be cut off at the budget: the stop request abandons
      // its probes and kills its `wsl.exe`, and the join below waits only for that.
      tasks::OneShot<EndpointResolution> result;
      // `state` is captured by reference, which the join below allows: the thread ends before this
      // function can return.
      std::jthread resolver(
          [result, port, &state](std::stop_token stop) { result.set(resolve_docker_endpoint(port, stop, &state)); });
      auto resolved = result.wait_for(budget);
      resolver.request_stop();
      resolver.join();
      if (resolved) {
        // A DockerFallback counts as not ready. Of an endpoint only the fact that it answered is
        // used; its client is dropped.
        if (auto* endpoint = std::get_if<DockerEndpoint>(&*resolved)) {
          VLOG_INFO(kDockerLogTarget, "[docker_client] Docker daemon is ready via {} (route={}, attempt {})",
                    endpoint->url, endpoint->route, attempt);
          return {};
        }
      }
    }
    // Tested after the attempt, so even a limit of 0 s makes one try.
    if (std::chrono::steady_clock::now() >= deadline) {
      return wsl::PlatformError::message(fmt::format(
          "Docker daemon did not become ready within {}s ({} attempts, port {}, no candidate endpoint answered)",
          limit_secs, attempt, port));
    }
    std::this_thread::sleep_for(delay);
    // The default pauses are 250, 500, 1000 and then 2000 ms. They are not cut to the time left,
    // so the last one may run past the deadline and be followed by one more attempt.
    delay = std::min(delay * 2, options.max_delay);
  }
}

}  // namespace varnex::desktop::platform
