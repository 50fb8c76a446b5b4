// HTTP requests for pages, made with the programs' HTTP client: `fetch` prepares a request whose URL the call's
// scopes admit, `fetch_send` performs it on the task pool, `fetch_read_body` hands over the body; both can be
// cancelled. Redirects are followed one hop at a time, and every hop must be within the scopes too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "framework/plugin.h"

namespace varnex::framework {

// The most body bytes a page's fetch keeps (after any content encoding is undone): the body is held whole and
// then handed to the page base64-encoded, so a larger one fails the fetch instead of filling memory.
inline constexpr std::size_t kFetchBodyLimit = 32 * 1024 * 1024;
// The most body bytes one page (web view) may hold in answers it has not read yet. A fetch that would go past it
// is refused, so a page that never reads its answers cannot fill memory with them.
inline constexpr std::size_t kFetchUnreadLimit = 64 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long connect_timeout_ms = 30000;
  int max_redirects = 10;
  // A transfer on which no byte moves for this long ends, instead of holding a pool thread forever.
  std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
  std::size_t body_limit = kFetchBodyLimit;
};

struct HttpResponse {
  long status = 0;
  std::string status_text;
  std::string url;  // after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Performs the request; the URL and every redirect target must be allowed by `access`
// ("url not allowed on the configured scope: {}"). A stop request ends it with "Request cancelled".
Result<HttpResponse> perform_fetch(const HttpRequest& request, const ResolvedAccess& access, std::stop_token stop);

class HttpPlugin : public Plugin {
 public:
  explicit HttpPlugin(std::size_t unread_limit = kFetchUnreadLimit) : unread_limit_(unread_limit) {}
  std::string name() const override { return "http"; }
  bool handle(Application& app, PluginCall& call) override;

 private:
  struct Pending {
    HttpRequest request;
    ResolvedAccess access;
    std::string page;  // the window label of the page that made it
    std::stop_source cancel;
  };
  struct Unread {
    std::string page;
    std::string body;
  };
  void drop_body(std::map<std::uint64_t, Unread>::iterator it);  // caller holds mutex_
  std::string unread_refusal(std::size_t held) const;

  const std::size_t unread_limit_;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> requests_;
  std::map<std::uint64_t, Unread> bodies_;
  std::map<std::string, std::size_t> unread_bytes_;  // per page: the sum of its bodies_ sizes
};

}  // namespace varnex::framework
