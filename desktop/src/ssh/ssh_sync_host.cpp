/*
 * Tells the gateway which SSH hosts are allowed, or asks it to clear them, by sending one
 * authorized request with retries. The settings are first reduced to a request and a mode, and the
 * gateway address and token come from the environment file. A spawned task then runs the job,
 * which checks that the token may go to the target before it sends anything. Success, a client
 * error or the last attempt ends the job. A failure is logged once at the end and also returned to
 * direct callers.
 */
#include "desktop/src/ssh/ssh_sync_host.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/strings.h"
#include "common/url/url.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::ssh {
namespace {

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_words(int status) {
  const std::string phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string("<unknown status code>") : phrase);
}

// Attempts count from 1, so the first failure takes the first entry. With the default five pauses,
// attempt 5 uses index 4, 300 seconds, and attempts 6 to 8 run past the end and repeat it. The
// check for an empty list comes first because back() needs an element.
std::chrono::milliseconds pause_after(const HostSyncPolicy& policy, int attempt) {
  if (policy.pauses.empty()) return std::chrono::milliseconds(0);
  const auto index = static_cast<std::size_t>(attempt - 1);
  return index < policy.pauses.size() ? policy.pauses[index] : policy.pauses.back();
}

http::Response send_once(const std::string& method, const std::string& url, const std::string& token,
                         const std::string& body, const HostSyncPolicy& policy) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}};
  // A DELETE carries only the authorization header, with no body and no content type.
  if (method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  request.timeout = policy.request_limit;
  return http::send(request);  // a connection of its own for every attempt
}

Status run_job(const std::string& url, const std::string& token, const SyncHostRequest& request, HostSyncMode mode,
               const HostSyncPolicy& policy) {
  // This check precedes everything else, so a refused target costs no request and no retries.
  if (!token_may_travel_to(url))
    return err(fmt::format("refusing to send the connection token to {}: the gateway URL is neither https nor loopback",
                           url));
  const bool sync = mode == HostSyncMode::Sync;
  // The body is built once, so every attempt sends the same lists.
  const std::string body = sync ? sync_host_request_json(request) : std::string();
  if (sync) {
    VLOG_INFO(kSshSyncHostLogTarget, "[SshSyncHost] POST {} hosts={} slurm_ssh={}", url, request.host_names.size(),
              request.slurm_ssh_host_names.size());
  } else {
    VLOG_INFO(kSshSyncHostLogTarget, "[SshSyncHost] DELETE {} (SSH forwarding inactive)", url);
  }
  const char* retry_prefix = sync ? "attempt" : "delete attempt";
  for (int attempt = 1; attempt <= policy.attempts; ++attempt) {
    const auto answer = send_once(sync ? "POST" : "DELETE", url, token, body, policy);
    // No usable answer arrived, so there is no status to judge and the attempt counts as
    // retryable.
    if (!answer.ok()) {
      VLOG_WARN(kSshSyncHostLogTarget, "[SshSyncHost] {} {} failed: {}; retrying", retry_prefix, attempt,
                answer.error_text);
    } else if (answer.status >= 200 && answer.status <= 299) {
      if (sync) {
        VLOG_INFO(kSshSyncHostLogTarget, "[SshSyncHost] synced {} host(s) after {} attempt(s) (status={})",
                  request.host_names.size(), attempt, status_words(answer.status));
      } else {
        VLOG_INFO(kSshSyncHostLogTarget, "[SshSyncHost] cleared ssh_hosts row after {} attempt(s) (status={})", attempt,
                  status_words(answer.status));
      }
      return {};
    } else if (!sync && answer.status == 404) {
      // For a clear, a missing route counts as done. This case has to stay ahead of the general
      // 4xx branch, which would report it as a failure; a 404 to a POST does go there.
      VLOG_INFO(kSshSyncHostLogTarget,
                "[SshSyncHost] gateway has no DELETE /install/sync-host route; nothing to clear");
      return {};
    } else if (answer.status >= 400 && answer.status <= 499) {
      // Every other 4xx ends the job at once, 408 and 429 included.
      return err(fmt::format("gateway returned {} (non-retryable)", status_words(answer.status)));
    } else {
      // What is left is any status outside 2xx and 4xx, such as 503, and it is tried again.
      VLOG_WARN(kSshSyncHostLogTarget, "[SshSyncHost] {} {} got status {}; retrying", retry_prefix, attempt,
                status_words(answer.status));
    }
    // Each retryable failure pauses here, the last one included. With the default policy eight
    // failures add up to 2 + 5 + 15 + 60 + 4 * 300 = 1282 seconds of pauses, besides the time of
    // the requests.
    tasks::sleep_for({}, pause_after(policy, attempt));
  }
  return err(fmt::format("gave up after {} attempts", policy.attempts));
}

}  // namespace

std::string sync_host_request_json(const SyncHostRequest& request) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["hostNames"] = request.host_names;
  j["slurmSshHostNames"] = request.slurm_ssh_host_names;
  j["slurmApiUrls"] = request.slurm_api_urls;
  // Empty lists are still written as [], and invalid UTF-8 in a name is replaced so that it cannot
  // make the dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SyncHostRequest sync_host_request(const SshSettings& settings) {
  SyncHostRequest r;
  // Hosts marked implicit are sent too, without any mark that tells them apart.
  for (const auto& h : settings.allowed_hosts) r.host_names.push_back(h.name);
  r.slurm_ssh_host_names = settings.slurm_ssh_hosts;
  return r;
}

HostSyncMode host_sync_mode(const SshSettings& settings) {
  return settings.enabled && !settings.allowed_hosts.empty() ? HostSyncMode::Sync : HostSyncMode::Clear;
}

std::string sync_host_url(std::string_view gateway_url) {
  while (!gateway_url.empty() && gateway_url.back() == '/') gateway_url.remove_suffix(1);
  return std::string(gateway_url) + std::string(kSyncHostRoute);
}

bool token_may_travel_to(std::string_view target) {
  auto u = url::parse(target);
  // A target that does not parse or has no host is refused before its scheme is considered, https
  // included.
  if (!u || !u->host || u->host->empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && url::is_loopback_host(*u->host);
}

Status sync_ssh_hosts(const std::string& gateway_url, const std::string& token, const SyncHostRequest& request,
                      HostSyncMode mode, const HostSyncPolicy& policy) {
  auto done = run_job(sync_host_url(gateway_url), token, request, mode, policy);
  // The spawned task discards the returned status, so this warning is where its final failure
  // shows.
  if (!done) VLOG_WARN(kSshSyncHostLogTarget, "[SshSyncHost] sync did not complete: {}", done.error());
  return done;
}

// The file is read on the calling thread, and the lists and mode are taken from the same settings
// before the task starts, so they agree with each other.
void sync_ssh_hosts_from_env(const SshSettings& settings) {
  auto env = utils::read_env_file(utils::env_file_path());
  std::string gateway, token;
  if (env) {
    if (auto it = env->find("GATEWAY_URL"); it != env->end()) gateway = text::trim_ascii_space(it->second);
    if (auto it = env->find("CONNECTION_TOKEN"); it != env->end()) token = text::trim_ascii_space(it->second);
  }
  // An unreadable file, a missing key and a value of nothing but spaces all end up as an empty
  // string and are skipped alike.
  if (gateway.empty() || token.empty()) {
    VLOG_INFO(kSshSyncHostLogTarget,
              "[SshSyncHost] no gateway identity in .env yet; skipping sync (will re-sync on next project open)");
    return;
  }
  // The job owns copies of everything it uses and outlives the settings change that started it.
  tasks::spawn("ssh-sync-host", [gateway = std::move(gateway), token = std::move(token),
                                 request = sync_host_request(settings), mode = host_sync_mode(settings)](
                                    std::stop_token) { (void)sync_ssh_hosts(gateway, token, request, mode); });
}

}  // namespace varnex::desktop::ssh
