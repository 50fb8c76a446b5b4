#include "common/http/http_client.h"

#include "common/http/curl_shared.h"
#include "common/text/strings.h"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace varnex::http {

namespace detail {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return ErrorKind::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::Request;
    case CURLE_BAD_CONTENT_ENCODING: return ErrorKind::Decode;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
    default: return ErrorKind::Other;
  }
}

}  // namespace detail

namespace {

using detail::classify;
using detail::global_init;
using Clock = std::chrono::steady_clock;

struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  CURL* curl = nullptr;
  bool headers_announced = false;
  bool stopped_by_reader = false;
  bool over_body_limit = false;
  bool over_header_limit = false;
  // The current answer's header bytes so far, and whether its header block has ended.
  std::size_t header_bytes = 0;
  bool headers_complete = false;
  bool stalled = false;
  std::string status_line;
  // A streamed request body: where the next piece starts, and why reading it failed.
  std::uint64_t upload_offset = 0;
  std::string read_error;
  // The stall guard's view: the bytes moved so far and when that count last changed.
  curl_off_t moved = -1;
  Clock::time_point last_moved = Clock::now();
  // The rate floor's view: the bytes moved when its current window began, and when that was.
  curl_off_t window_bytes = -1;
  Clock::time_point window_start = Clock::now();
  bool too_slow = false;
};

void announce_headers(Transfer* t, CURL* curl);

bool is_followed_redirect(const Transfer* t, long status) {
  if (!t->request->follow_redirects) return false;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  return t->response->headers.count("location") > 0;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->header_bytes = 0;
    t->headers_complete = false;
  }
  t->header_bytes += line.size();
  if (t->header_bytes > kMaxHeaderBytes) {
    t->over_header_limit = true;
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    t->headers_complete = true;
    // The end of a header block. Announce the final answer now rather than with its first body piece, so a
    // stream that stays silent after its headers (an event stream with no events yet) is seen to have begun.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !is_followed_redirect(t, status)) announce_headers(t, t->curl);
    return size * n;
  }
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): start the headers afresh.
    t->response->headers.clear();
    t->response->header_list.clear();
    t->status_line = text::trim_ascii_space(line);
    auto first = t->status_line.find(' ');
    auto second = first == std::string::npos ? std::string::npos : t->status_line.find(' ', first + 1);
    t->response->reason = second == std::string::npos ? "" : t->status_line.substr(second + 1);
    t->response->sent_reason = t->response->reason;
    return size * n;
  }
  if (!t->request->keep_headers && !t->request->follow_redirects) return size * n;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto& list = t->response->header_list;
    if (list.empty()) list.reserve(16);  // room for a usual answer's headers at once
    const auto& [name, value] =
        list.emplace_back(std::string(line.substr(0, colon)), std::string(text::trim_ascii_space(line.substr(colon + 1))));
    t->response->headers.emplace(text::to_lower_ascii(name), value);
  }
  return size * n;
}

void announce_headers(Transfer* t, CURL* curl) {
  if (t->headers_announced) return;
  t->headers_announced = true;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  t->response->status = static_cast<int>(status);
  if (t->request->on_headers) t->request->on_headers(t->response->status, t->response->headers);
}

struct WriteCtx {
  Transfer* transfer;
  CURL* curl;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* w = static_cast<WriteCtx*>(user);
  announce_headers(w->transfer, w->curl);
  std::string_view piece(data, size * n);
  if (w->transfer->request->on_body) {
    if (!w->transfer->request->on_body(piece)) {
      w->transfer->stopped_by_reader = true;
      return 0;
    }
  } else {
    // libcurl hands on the body after undoing its content encoding, so this counts the bytes that would be kept.
    std::string& body = w->transfer->response->body;
    if (piece.size() > w->transfer->request->body_limit - std::min(body.size(), w->transfer->request->body_limit)) {
      w->transfer->over_body_limit = true;
      return 0;
    }
    body.append(piece);
  }
  return size * n;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const BodySource& source = *t->request->body_source;
  if (t->upload_offset >= source.size) return 0;
  if (t->request->stop.stop_requested()) return CURL_READFUNC_ABORT;
  const auto capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * n, source.size - t->upload_offset));
  auto got = source.read(t->upload_offset, buffer, capacity);
  if (!got) {
    t->read_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > capacity) {
    t->read_error = fmt::format("the body source gave {} bytes at {} of {}", *got, t->upload_offset, source.size);
    return CURL_READFUNC_ABORT;
  }
  t->upload_offset += *got;
  return *got;
}

// libcurl sends a request again from the start when a reused connection turns out to be closed.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->request->body_source->size)
    return CURL_SEEKFUNC_CANTSEEK;
  t->upload_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop.stop_requested()) return 1;
  if (t->request->stall_limit.count() <= 0) return 0;
  // The guard's clock starts when the request begins to go out: connecting has its own time-out.
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const auto now = Clock::now();
  if (pretransfer == 0) {
    t->moved = -1;
    t->last_moved = now;
    t->window_bytes = -1;
    return 0;
  }
  // The rate floor: every stall_limit, the bytes moved in that window must reach the floor's share.
  if (const std::uint64_t floor = t->request->min_bytes_per_second; floor > 0) {
    if (t->window_bytes < 0) {
      t->window_bytes = down + up;
      t->window_start = now;
    } else if (now - t->window_start >= t->request->stall_limit) {
      const double seconds = std::chrono::duration<double>(now - t->window_start).count();
      if (static_cast<double>(down + up - t->window_bytes) < static_cast<double>(floor) * seconds) {
        t->too_slow = true;
        return 1;
      }
      t->window_bytes = down + up;
      t->window_start = now;
    }
  }
  if (down + up != t->moved) {
    t->moved = down + up;
    t->last_moved = now;
    return 0;
  }
  if (now - t->last_moved < t->request->stall_limit) return 0;
  t->stalled = true;
  return 1;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text == "localhost" || (text.size() > 10 && text.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool is_loopback_url(std::string_view url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    loopback = is_loopback_host(host);
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return loopback;
}

namespace detail {

bool LoopbackOrigins::loopback(const std::string& origin) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [known, loopback] : known_)
      if (known == origin) return loopback;
  }
  const bool loopback = is_loopback_url(origin);
  std::lock_guard lock(mutex_);
  if (known_.size() >= kMaxOrigins) known_.erase(known_.begin());
  known_.emplace_back(origin, loopback);
  return loopback;
}

namespace {

int on_connect_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

std::optional<OpenConnection> open_connection(const std::string& origin, const std::stop_token& stop,
                                              std::chrono::milliseconds limit, Response& failure) {
  global_init();
  failure = Response();
  CURL* curl = curl_easy_init();
  if (!curl) {
    failure.error = ErrorKind::Other;
    failure.error_text = "failed to create an HTTP handle";
    return std::nullopt;
  }
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string url = origin + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_connect_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
  const CURLcode code = curl_easy_perform(curl);
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd);
  if (code == CURLE_OK && fd != CURL_SOCKET_BAD) return OpenConnection{curl, fd};
  if (code == CURLE_OK) {
    failure.error = ErrorKind::Other;
    failure.error_text = "the connection has no socket";
  } else {
    failure.error = stop.stop_requested() ? ErrorKind::Cancelled : classify(code);
    failure.error_text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  }
  curl_easy_cleanup(curl);
  return std::nullopt;
}

void close_connection(OpenConnection connection) {
  if (connection.curl) curl_easy_cleanup(connection.curl);
}

}  // namespace detail

namespace {

// kLoopbackHosts in libcurl's form.
const std::string& loopback_no_proxy() {
  static const std::string hosts = fmt::format("{}", fmt::join(kLoopbackHosts, ","));
  return hosts;
}

// Setting libcurl's no-proxy list replaces its reading of no_proxy, so the user's own exceptions (read in
// libcurl's order of the two names) are kept in front of the loopback hosts.
std::string no_proxy_hosts() {
  std::string_view user;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      user = text::trim_ascii_space(value);
      break;
    }
  }
  if (user == "*") return "*";  // libcurl reads "*" as "no proxy at all" only when it stands alone
  if (user.empty()) return loopback_no_proxy();
  return fmt::format("{},{}", user, loopback_no_proxy());
}

// libcurl refuses a single header line over its own limit: before curl 8.6 as if memory had run out, since then
// with a code of its own.
bool header_line_refused(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE) return true;
#endif
  return code == CURLE_OUT_OF_MEMORY;
}

}  // namespace

std::optional<std::string> Response::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// A client's idle easy handles. libcurl keeps a handle's connections open after a transfer, so handing the
// handle that last talked to a host to the next call for that host reuses its connection. A handle serves one
// call at a time; calls at once take handles of their own.
class Client::Handles {
 public:
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    for (auto& idle : idle_) curl_easy_cleanup(idle.curl);
  }

  // The idle handle that last served `origin`, else the most recently used one, else a new one (null when
  // libcurl cannot make one).
  CURL* take(const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.origin == origin; });
      if (it == idle_.rend() && !idle_.empty()) it = idle_.rbegin();
      if (it != idle_.rend()) {
        CURL* curl = it->curl;
        idle_.erase(std::next(it).base());
        return curl;
      }
    }
    return curl_easy_init();
  }

  bool loopback(const std::string& origin) { return loopback_.loopback(origin); }

  // Takes back a handle after its call: cleared of the call's settings (its open connections stay), and kept
  // unless enough are idle already.
  void give_back(CURL* curl, std::string origin) {
    curl_easy_reset(curl);
    CURL* surplus = nullptr;
    {
      std::lock_guard lock(mutex_);
      idle_.push_back({curl, std::move(origin)});
      if (idle_.size() > kMaxIdle) {
        surplus = idle_.front().curl;
        idle_.erase(idle_.begin());
      }
    }
    if (surplus) curl_easy_cleanup(surplus);
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  struct Idle {
    CURL* curl;
    std::string origin;
  };
  std::mutex mutex_;
  std::vector<Idle> idle_;  // least recently used first
  detail::LoopbackOrigins loopback_;
};

namespace {

// The scheme, host and port part of an absolute URL ("http://127.0.0.1:2375"): which connection can serve it.
std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme_end + 3));
}

// Performs `request` on `curl`, a handle with no settings of an earlier call; `loopback` tells whether the
// request's host is loopback (is_loopback_url).
Response perform(CURL* curl, const Request& request, bool loopback) {
  Response response;
  Transfer transfer;
  transfer.request = &request;
  transfer.response = &response;
  transfer.curl = curl;
  WriteCtx write_ctx{&transfer, curl};
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (request.path_as_is) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body_source) {
    // A POST whose method name is then replaced: libcurl reads the body through the callback and sends its size
    // as Content-Length.
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for the peer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects && request.max_redirects >= 0)
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  // libcurl's exception list matches the IPv4 block but not its IPv6 spelling (::ffff:127.0.0.1), so a request
  // to loopback in any spelling is made with no proxy at all, and then no exception list is needed.
  if (!request.use_proxy || loopback) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  } else {
    const std::string no_proxy = no_proxy_hosts();
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  }
  if (request.decode_content) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (request.receive_buffer > 0)
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::min<std::size_t>(request.receive_buffer, CURL_MAX_READ_SIZE)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &write_ctx);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());

  CURLcode code = curl_easy_perform(curl);
  announce_headers(&transfer, curl);
  if (transfer.over_body_limit) {
    response.error = ErrorKind::TooLarge;
    response.error_text = fmt::format("the answer's body is larger than the limit of {} bytes", request.body_limit);
  } else if (transfer.over_header_limit) {
    response.error = ErrorKind::TooLarge;
    response.error_text = fmt::format("the answer's headers are larger than the limit of {} bytes", kMaxHeaderBytes);
  } else if (header_line_refused(code) && !transfer.headers_complete) {
    response.error = ErrorKind::TooLarge;
    response.error_text = fmt::format("the answer has a header line longer than the limit of {} bytes",
                                      static_cast<long>(CURL_MAX_HTTP_HEADER));
  } else if (!transfer.read_error.empty()) {
    response.error = ErrorKind::Other;
    response.error_text = "reading the request body failed: " + transfer.read_error;
  } else if (transfer.stalled) {
    response.error = ErrorKind::Timeout;
    response.error_text = fmt::format("no data moved for {} s", request.stall_limit.count() / 1000.0);
  } else if (transfer.too_slow) {
    response.error = ErrorKind::Timeout;
    response.error_text = fmt::format("the transfer stayed under {} bytes/s for {} s", request.min_bytes_per_second,
                                      request.stall_limit.count() / 1000.0);
  } else if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped_by_reader)) {
    response.error = request.stop.stop_requested() ? ErrorKind::Cancelled : classify(code);
    response.error_text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  }
  if (code == CURLE_OK && !request.follow_redirects) {
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) response.redirect_url = location;
  }
  if (response.reason.empty()) response.reason = reason_phrase(response.status);
  curl_slist_free_all(headers);
  return response;
}

Response cancelled_before_start() {
  Response response;
  response.error = ErrorKind::Cancelled;
  response.error_text = "the request was cancelled before it was sent";
  return response;
}

Response no_handle() {
  Response response;
  response.error = ErrorKind::Other;
  response.error_text = "failed to create an HTTP handle";
  return response;
}

}  // namespace

Client::Client() : handles_(std::make_shared<Handles>()) {}

Response Client::send(const Request& request) const {
  global_init();
  if (request.stop.stop_requested()) return cancelled_before_start();
  std::string origin = origin_of(request.url);
  CURL* curl = handles_->take(origin);
  if (!curl) return no_handle();
  // The host is all of the address that decides it, and every address of one origin has the same host.
  Response response = perform(curl, request, handles_->loopback(origin));
  handles_->give_back(curl, std::move(origin));
  return response;
}

Response send(const Request& request) {
  global_init();
  if (request.stop.stop_requested()) return cancelled_before_start();
  CURL* curl = curl_easy_init();
  if (!curl) return no_handle();
  Response response = perform(curl, request, is_loopback_url(request.url));
  curl_easy_cleanup(curl);
  return response;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string url_encode(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  // ASCII letters and digits whatever the locale says: in a single-byte locale isalnum() takes some bytes from
  // 0x80 up for letters, and they would go into an address unencoded.
  const auto unreserved = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  };
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace varnex::http
