// A Socket.IO client over Engine.IO 4's HTTP long-polling transport, on the programs' HTTP client: one namespace,
// emit with acknowledgement and time-out, disconnect. No WebSocket, no upgrade and no reconnection: a broken
// connection stays broken and is reported through the error handler. Every HTTP exchange has a time limit.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace varnex::socketio {

struct Options {
  // http or https URL. Without a path (or with "/") the Engine.IO path is "/socket.io/"; otherwise the URL's
  // path is the Engine.IO path.
  std::string url;
  std::string ns = "/";
  // Called from the receiving thread when the connection fails after the namespace was joined.
  std::function<void(const std::string& message)> on_error;
  // Limit of the handshake and of each packet sent (not of the held poll, which follows the server's ping
  // interval).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
};

class Client {
 public:
  explicit Client(Options options);
  // Stops the receiving thread without telling the server; call disconnect() first for a clean leave.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the Engine.IO session and joins the namespace, within `timeout`.
  Status connect(std::chrono::milliseconds timeout);

  // Called with the acknowledgement's arguments (a JSON array) on the receiving thread.
  using AckCallback = std::function<void(const nlohmann::json& args)>;
  // Sends the event with one argument. Succeeds once the packet is sent; the callback runs only when the server
  // acknowledges within `ack_timeout` of this call.
  Status emit_with_ack(std::string_view event, const nlohmann::json& arg, std::chrono::milliseconds ack_timeout,
                       AckCallback callback);

  // Leaves the namespace, closes the session and stops the receiving thread.
  Status disconnect();

  bool connected() const;

  struct Shared;

 private:
  Options options_;
  std::shared_ptr<Shared> shared_;
};

// The wire format, apart so that it can be tested on its own.

// Engine.IO packets of one polling body, split at the record separator (0x1E).
std::vector<std::string> split_payload(std::string_view body);
std::string join_payload(const std::vector<std::string>& packets);

// One Socket.IO packet (the text after the Engine.IO "4"). `data` is null when the packet carries none.
struct Packet {
  enum Type { Connect = 0, Disconnect = 1, Event = 2, Ack = 3, ConnectError = 4 };
  int type = Connect;
  std::string ns = "/";
  std::optional<std::uint64_t> id;
  nlohmann::json data;
};
Result<Packet> decode_packet(std::string_view text);
std::string encode_packet(const Packet& packet);

// The polling endpoint for an Options::url: scheme, host, port and the Engine.IO path (ending in "/"), plus the
// URL's own query; fails with the URL parser's text or "unsupported scheme {}".
Result<std::string> polling_endpoint(std::string_view url);

}  // namespace varnex::socketio
