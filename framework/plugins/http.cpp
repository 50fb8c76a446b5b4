#include "framework/plugins/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/text/strings.h"
#include "common/tasks/tasks.h"
#include "framework/app.h"

namespace varnex::framework {
namespace {

constexpr const char* kHttpLogTarget = "varnex_framework::plugins::http";

std::string scope_error(const std::string& url) { return fmt::format("url not allowed on the configured scope: {}", url); }

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

Result<HttpResponse> perform_fetch(const HttpRequest& request, const ResolvedAccess& access, std::stop_token stop) {
  std::string method = request.method.empty() ? "GET" : text::to_upper_ascii(request.method);
  std::string body = request.body;
  auto parts = parse_url(request.url);
  if (!parts || !access.allows_url(parts->normalized)) return err(scope_error(request.url));
  std::string url = parts->normalized;
  for (int hop = 0;; ++hop) {
    http::Request hop_request;
    hop_request.method = method;
    hop_request.url = url;
    hop_request.headers = request.headers;
    hop_request.body = body;
    hop_request.timeout = std::chrono::milliseconds(0);  // a download may take long; the stall guard bounds it
    hop_request.connect_timeout = std::chrono::milliseconds(request.connect_timeout_ms);
    hop_request.stall_limit = request.stall_limit;
    hop_request.body_limit = request.body_limit;
    hop_request.stop = stop;
    http::Response answer = http::send(hop_request);
    if (answer.error == http::ErrorKind::Cancelled) return err("Request cancelled");
    if (!answer.ok()) return err(answer.error_text);
    if (!is_redirect(answer.status) || answer.redirect_url.empty()) {
      HttpResponse response;
      response.status = answer.status;
      response.status_text = std::move(answer.sent_reason);
      response.url = url;
      response.headers = std::move(answer.header_list);
      response.body = std::move(answer.body);
      return response;
    }
    if (hop >= request.max_redirects) return err("too many redirects");
    auto target = parse_url(answer.redirect_url);
    if (!target || !access.allows_url(target->normalized)) return err(scope_error(answer.redirect_url));
    url = target->normalized;
    const long s = answer.status;
    if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
  }
}

void HttpPlugin::drop_body(std::map<std::uint64_t, Unread>::iterator it) {
  auto held = unread_bytes_.find(it->second.page);
  if (held != unread_bytes_.end()) {
    held->second -= std::min(held->second, it->second.body.size());
    if (held->second == 0) unread_bytes_.erase(held);
  }
  bodies_.erase(it);
}

std::string HttpPlugin::unread_refusal(std::size_t held) const {
  return fmt::format("fetch refused: this page holds {} bytes of answers it has not read (limit {} bytes)", held,
                     unread_limit_);
}

bool HttpPlugin::handle(Application& app, PluginCall& call) {
  const auto& c = call.command;
  const auto& a = call.args;
  auto rid_arg = [&]() -> std::optional<std::uint64_t> {
    if (a.is_object() && a.contains("rid") && a["rid"].is_number_unsigned()) return a["rid"].get<std::uint64_t>();
    call.reply.error(fmt::format("invalid args `rid` for command `{}`: expected a number", c));
    return std::nullopt;
  };
  if (c == "fetch") {
    const nlohmann::json& cfg = a.is_object() && a.contains("clientConfig") ? a["clientConfig"] : a;
    if (!cfg.is_object() || !cfg.contains("url") || !cfg["url"].is_string()) {
      call.reply.error("invalid args `url` for command `fetch`: expected a string");
      return true;
    }
    auto pending = std::make_shared<Pending>();
    pending->request.url = cfg["url"].get<std::string>();
    if (cfg.contains("method") && cfg["method"].is_string()) pending->request.method = cfg["method"].get<std::string>();
    if (cfg.contains("headers")) {
      const auto& h = cfg["headers"];
      if (h.is_object()) {
        for (auto it = h.begin(); it != h.end(); ++it)
          if (it->is_string()) pending->request.headers.emplace_back(it.key(), it->get<std::string>());
      } else if (h.is_array()) {
        for (const auto& pair : h)
          if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
            pending->request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
    if (cfg.contains("body") && cfg["body"].is_string()) pending->request.body = cfg["body"].get<std::string>();
    if (cfg.contains("data") && cfg["data"].is_array())
      for (const auto& b : cfg["data"])
        if (b.is_number_unsigned()) pending->request.body += static_cast<char>(b.get<unsigned>() & 0xff);
    if (cfg.contains("connectTimeout") && cfg["connectTimeout"].is_number_unsigned())
      pending->request.connect_timeout_ms = cfg["connectTimeout"].get<long>();
    if (cfg.contains("maxRedirections") && cfg["maxRedirections"].is_number_unsigned())
      pending->request.max_redirects = cfg["maxRedirections"].get<int>();
    // The URL is judged here, before anything is sent.
    auto parts = parse_url(pending->request.url);
    if (!parts || !call.access.allows_url(parts->normalized)) {
      call.reply.error(scope_error(pending->request.url));
      return true;
    }
    pending->access = call.access;
    pending->page = call.window_label;
    std::lock_guard lock(mutex_);
    auto rid = next_rid_++;
    requests_[rid] = std::move(pending);
    call.reply.ok(rid);
    return true;
  }
  if (c == "fetch_send") {
    auto rid = rid_arg();
    if (!rid) return true;
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      auto it = requests_.find(*rid);
      if (it != requests_.end()) pending = it->second;
    }
    if (!pending) {
      call.reply.error("invalid request id");
      return true;
    }
    Reply reply = call.reply;
    std::uint64_t id = *rid;
    // The answer may take at most the room the page's unread answers leave; none left refuses it unsent.
    HttpRequest request = pending->request;
    bool capped_by_unread = false;
    {
      std::lock_guard lock(mutex_);
      auto held = unread_bytes_.find(pending->page);
      const std::size_t bytes = held == unread_bytes_.end() ? 0 : held->second;
      if (bytes >= unread_limit_) {
        requests_.erase(id);
        VLOG_WARN(kHttpLogTarget, "request refused: {}", unread_refusal(bytes));
        reply.error(unread_refusal(bytes));
        return true;
      }
      if (unread_limit_ - bytes < request.body_limit) {
        request.body_limit = unread_limit_ - bytes;
        capped_by_unread = true;
      }
    }
    // Page fetches wait on remote servers: a flood of them takes the network pool's threads, not the commands'.
    tasks::network_pool().post([this, pending, request, capped_by_unread, reply, id] {
      auto result = perform_fetch(request, pending->access, pending->cancel.get_token());
      std::lock_guard lock(mutex_);
      requests_.erase(id);
      auto held = unread_bytes_.find(pending->page);
      const std::size_t bytes = held == unread_bytes_.end() ? 0 : held->second;
      std::string refused;
      if (!result) {
        refused = capped_by_unread && result.error().starts_with("the answer's body is larger than the limit")
                      ? unread_refusal(bytes)
                      : result.error();
      } else if (result->body.size() > unread_limit_ - std::min(bytes, unread_limit_)) {
        // Other answers of the page arrived while this one was under way.
        refused = unread_refusal(bytes);
      }
      if (!refused.empty()) {
        VLOG_WARN(kHttpLogTarget, "request failed: {}", refused);
        reply.error(refused);
        return;
      }
      auto headers = nlohmann::json::array();
      for (const auto& [k, v] : result->headers) headers.push_back({k, v});
      unread_bytes_[pending->page] += result->body.size();
      bodies_[id] = Unread{pending->page, std::move(result->body)};
      reply.ok({{"status", result->status}, {"statusText", result->status_text}, {"url", result->url},
                {"headers", headers}, {"rid", id}});
    });
    return true;
  }
  if (c == "fetch_read_body") {
    auto rid = rid_arg();
    if (!rid) return true;
    std::lock_guard lock(mutex_);
    auto it = bodies_.find(*rid);
    if (it == bodies_.end()) {
      call.reply.error("invalid request id");
      return true;
    }
    call.reply.ok(base64_encode(it->second.body));
    drop_body(it);
    return true;
  }
  if (c == "fetch_cancel" || c == "fetch_cancel_body") {
    auto rid = rid_arg();
    if (!rid) return true;
    std::lock_guard lock(mutex_);
    if (c == "fetch_cancel") {
      if (auto it = requests_.find(*rid); it != requests_.end()) {
        it->second->cancel.request_stop();
      }
    } else if (auto it = bodies_.find(*rid); it != bodies_.end()) {
      drop_body(it);
    }
    call.reply.ok(nullptr);
    return true;
  }
  return false;
}

}  // namespace varnex::framework
