// What the programs' two ways of speaking HTTP over libcurl share: its one-time set-up, how its result codes map
// to the error kinds callers classify, which origins are loopback, and connections libcurl opens for a caller
// to speak on itself.
#pragma once

#include "common/http/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace varnex::http::detail {

// libcurl's process-wide set-up, done once before the first handle.
void global_init();

ErrorKind classify(CURLcode code);

// Whether origins (origin_of() texts: scheme, host and port) are on a loopback host, worked out once per origin:
// reading the address with libcurl's parser costs a small request to the engine about a tenth of its own
// processor time.
class LoopbackOrigins {
 public:
  bool loopback(const std::string& origin);

 private:
  static constexpr std::size_t kMaxOrigins = 16;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> known_;  // oldest first
};

// A connection libcurl opened and then leaves alone: its socket is the caller's to speak on until it is closed.
struct OpenConnection {
  CURL* curl = nullptr;
  curl_socket_t fd = CURL_SOCKET_BAD;
};

// Opens a connection to `origin` ("http://host:port", on loopback: never through a proxy) within `limit`, ended
// early by `stop`. Without one, `failure` says why, with the kinds and texts of a transfer's failure.
std::optional<OpenConnection> open_connection(const std::string& origin, const std::stop_token& stop,
                                              std::chrono::milliseconds limit, Response& failure);
void close_connection(OpenConnection connection);

}  // namespace varnex::http::detail
