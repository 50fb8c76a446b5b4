// The HTTP client of the programs (libcurl; direct_client.h speaks small requests to loopback itself, on
// connections libcurl opens): time-outs, a guard against stalled transfers, streamed bodies,
// cancellation by stop token, a limit on the body kept, and error kinds that callers can classify (time-out,
// connect, request, decode, too large). A Client keeps connections open between its calls so that consecutive
// requests to one host reuse them. Loopback addresses are always reached directly, never through a proxy named
// in the environment.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace varnex::http {

// Loopback in every spelling a proxy exception list understands: the name, the IPv4 block, the IPv6 address and
// the IPv4 block written as IPv6. Whatever proxy the environment names, these hosts are reached directly: the
// requests to them (the engine's, the local service's) carry keys a proxy for the outside world must not see.
inline constexpr std::array<std::string_view, 4> kLoopbackHosts = {"localhost", "127.0.0.0/8", "::1",
                                                                   "::ffff:127.0.0.0/104"};
// Whether a host (a name, an IPv4 address, an IPv6 address with or without brackets) or a URL's host is
// loopback: localhost and its subdomains, 127.0.0.0/8, ::1, and 127.0.0.0/8 written as IPv6 (::ffff:127.x.y.z).
bool is_loopback_host(std::string_view host);
bool is_loopback_url(std::string_view url);

// The most header bytes one answer may send; a larger block, or one line over libcurl's own limit of 100 KiB,
// ends the transfer with ErrorKind::TooLarge (no server we talk to needs more, and asking again gets the same).
inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// The limit of a request that names none: enough for the small JSON answers of a hosted API.
inline constexpr std::size_t kDefaultBodyLimit = 64 * 1024;

// A request body read piece by piece while it is sent, so that a body of any size never sits in memory whole.
struct BodySource {
  std::uint64_t size = 0;  // sent as Content-Length
  // Fills `buffer` with at most `capacity` bytes of the body from `offset` on and answers how many it wrote, at
  // least one while `offset` is below `size`; a failure text ends the request (ErrorKind::Other). Offsets come in
  // order, and start again from 0 when the request is sent anew on a fresh connection.
  std::function<Result<std::size_t>(std::uint64_t offset, char* buffer, std::size_t capacity)> read;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole-request limit; zero means none. The connect phase has its own limit.
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  // Ends the transfer with ErrorKind::Timeout when no byte moves either way for this long once the request has
  // begun to go out; zero means no guard. Unlike `timeout` it lets a long transfer run as long as data flows.
  std::chrono::milliseconds stall_limit{0};
  bool follow_redirects = false;
  // The most body bytes kept in Response::body, counted after any content encoding is undone (a small
  // compressed answer can unpack to gigabytes). A larger body ends the transfer with ErrorKind::TooLarge, as
  // headers larger than kMaxHeaderBytes do.
  // A streamed body (on_body) is not kept and not bounded by it: its reader keeps its own limits.
  std::size_t body_limit = kDefaultBodyLimit;
  // Called with each piece of the body as it arrives; return false to stop reading. When set, the response
  // body is not kept.
  std::function<bool(std::string_view)> on_body;
  // Called once the status line and headers have arrived (before any body piece).
  std::function<void(int status, const std::multimap<std::string, std::string>& headers)> on_headers;
  std::stop_token stop;
  // Absent: the default system trust store. Tests on loopback use plain HTTP.
  std::optional<std::string> ca_file;
  // When set, the body is read from here and `body` is ignored. (Last, so that the positional forms stay valid.)
  std::optional<BodySource> body_source;
  // False: no Accept-Encoding is sent and the body is handed on exactly as it arrived (a file stored as the
  // server holds it, a compressed one included).
  bool decode_content = true;
  // False: every host is reached directly, whatever proxy the environment names.
  bool use_proxy = true;
  // The most redirects followed; one more ends the request (ErrorKind::Request). (Members are added last, so
  // that the positional forms callers write stay valid.) Negative: no cap of our own.
  int max_redirects = -1;
  // With stall_limit: a transfer whose bytes (either way) stay under this many per second over a whole
  // stall_limit ends with ErrorKind::Timeout, so a trickle cannot hold a transfer open forever. Zero: no floor.
  std::uint64_t min_bytes_per_second = 0;
  // How many bytes one read from the connection may take; zero: libcurl's default of 16 KiB. A large download
  // asks for more, so it costs fewer reads. (on_body still gets pieces of at most 16 KiB: libcurl cuts them.)
  std::size_t receive_buffer = 0;
  // Sends the URL's path exactly as written. libcurl otherwise removes dot segments, and since curl 8 it reads
  // "%2E" as a dot too, so an address built from encoded segments (an id of ".." sent as "%2E%2E") would reach
  // another route. Only for addresses made from such segments: a page's address is checked and sent as libcurl
  // reads it, so both see the same path.
  bool path_as_is = false;
  // False: the answer's headers are not kept in Response (its status, reason and body still are), for callers
  // that read none of them, as storing each costs a small request a few per cent of its processor time. A
  // followed redirect still finds its Location.
  bool keep_headers = true;
};

enum class ErrorKind { None, Timeout, Connect, Request, Decode, Cancelled, TooLarge, Other };

struct Response {
  int status = 0;
  std::string reason;  // the status line's reason phrase, or the standard one when the server sent none
  std::string sent_reason;  // the status line's reason phrase only: "" when the server sent none (as HTTP/2 does)
  std::multimap<std::string, std::string> headers;  // names in lower case
  // The same headers as the server sent them: names in its own case, in its order, repeated names kept.
  std::vector<std::pair<std::string, std::string>> header_list;
  // Where a redirect answer points, made absolute against the request's URL; "" for other answers and when
  // the client followed the redirect itself.
  std::string redirect_url;
  std::string body;
  ErrorKind error = ErrorKind::None;
  std::string error_text;  // set when error != None
  bool ok() const { return error == ErrorKind::None; }
  std::optional<std::string> header(const std::string& lower_name) const;
};

// A client whose calls share the connections they open: a call takes an idle connection to the same host when
// one is open (libcurl notices one the server has closed and connects anew). Copies share the same connections;
// calls from several threads at once are safe, each on a connection of its own.
class Client {
 public:
  Client();
  // Performs one request to its end, a failure, the time-out, the stall guard, the body limit or a stop
  // request. Never throws.
  Response send(const Request& request) const;

 private:
  class Handles;
  std::shared_ptr<Handles> handles_;
};

// One request on a connection of its own, closed when the call ends; as Client::send otherwise.
Response send(const Request& request);

// The standard reason phrase of a status ("Not Found" for 404), or "" when unknown.
std::string reason_phrase(int status);

// Percent-encodes one query or path component; the unreserved characters and those in `keep` stay as they are.
std::string url_encode(std::string_view text, std::string_view keep = "");

}  // namespace varnex::http
