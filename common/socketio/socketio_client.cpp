/*
 * Speaks Socket.IO over HTTP long polling: connect() performs the handshake, starts a receiving
 * thread and sends the join packet, and the thread's polls bring back the server's answers. Sends
 * are separate POST requests made on the caller's thread, or on the receiving thread for a pong.
 * Both sides meet in Client::Shared, where a mutex guards the phase and the table of pending
 * acknowledgements, while a one-shot value carries the outcome of the join to connect(). A client
 * serves one connection: after Closed it cannot connect again.
 */
#include "common/socketio/socketio_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "common/http/http_client.h"
#include "common/json/strict_json.h"
#include "common/tasks/tasks.h"
#include "common/url/url.h"

namespace varnex::socketio {

namespace {

constexpr char kRecordSeparator = '\x1e';
// A held poll lasts at most the server's ping interval; the server's numbers are capped so that a hostile or
// broken server cannot make one poll wait for hours.
constexpr std::chrono::milliseconds kMaxPollWait{std::chrono::seconds(60)};
// Added after the cap, so that the client's time-out falls later than the server's own ping
// schedule.
constexpr std::chrono::milliseconds kPollMargin{std::chrono::seconds(5)};
// One polling body; ours are tiny, a server's acknowledgements too.
constexpr std::size_t kPollBodyLimit = 1024 * 1024;

std::string short_text(std::string_view text) {
  constexpr std::size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

std::string transport_text(const http::Response& response) {
  if (!response.ok()) return response.error_text;
  return fmt::format("HTTP {} {}: {}", response.status, response.reason, short_text(response.body));
}

}  // namespace

std::vector<std::string> split_payload(std::string_view body) {
  std::vector<std::string> packets;
  std::size_t start = 0;
  // When the last packet has been taken, start becomes size + 1 and the loop ends. Empty pieces
  // are dropped, so each returned packet has a first character, which connect() and handle() read
  // without checking.
  while (start <= body.size()) {
    auto end = body.find(kRecordSeparator, start);
    if (end == std::string_view::npos) end = body.size();
    if (end > start) packets.emplace_back(body.substr(start, end - start));
    start = end + 1;
  }
  return packets;
}

std::string join_payload(const std::vector<std::string>& packets) {
  std::string out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i) out += kRecordSeparator;
    out += packets[i];
  }
  return out;
}

// Reads the parts in their fixed order: type digit, namespace up to a comma, acknowledgement id,
// JSON data. For example, 3/admin,12["ok"] gives type 3, namespace "/admin", id 12 and data
// ["ok"]; without a leading slash the namespace stays "/".
Result<Packet> decode_packet(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return err("unknown packet type");
  Packet p;
  p.type = text[0] - '0';
  // Types 5 and 6 pass the test above and are refused here, with a clearer message.
  if (p.type > Packet::ConnectError) return err("binary packets are not supported");
  std::size_t i = 1;
  if (i < text.size() && text[i] == '/') {
    auto comma = text.find(',', i);
    if (comma == std::string_view::npos) {
      p.ns = std::string(text.substr(i));
      i = text.size();
    } else {
      p.ns = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }
  std::size_t digits = i;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits > i) {
    // Fifteen digits fit easily in 64 bits, so std::stoull cannot throw on what is left.
    if (digits - i > 15) return err("acknowledgement id too long");
    p.id = std::stoull(std::string(text.substr(i, digits - i)));
    i = digits;
  }
  if (i < text.size()) {
    // The strict reader bounds the nesting: a server's answer nested without end would otherwise run the
    // stack out in whatever walks or copies the value next.
    auto data = json::parse_strict(text.substr(i));
    if (!data) return err("packet data is not JSON: " + data.error());
    p.data = std::move(data).value();
  }
  return p;
}

std::string encode_packet(const Packet& packet) {
  std::string out = std::to_string(packet.type);
  if (packet.ns != "/") out += packet.ns + ",";
  if (packet.id) out += std::to_string(*packet.id);
  // Invalid UTF-8 in a string is replaced; the default handler would make dump() throw.
  if (!packet.data.is_null()) out += packet.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

// Builds the address that the handshake uses as it is and later requests extend with the session
// id. A path "/chat" with the query "a=1" ends up as "/chat/?a=1&EIO=4&transport=polling".
Result<std::string> polling_endpoint(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return err(parsed.error());
  const auto& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") return err(fmt::format("unsupported scheme {}", u.scheme));
  std::string path = u.pathname();
  if (path.empty() || path == "/") path = "/socket.io/";
  if (path.back() != '/') path += '/';
  std::string out = u.scheme + "://" + u.host_and_port() + path + "?";
  if (u.query && !u.query->empty()) out += *u.query + "&";
  out += "EIO=4&transport=polling";
  return out;
}

// What the client and its receiving thread share; the thread keeps it alive after the client is gone.
struct Client::Shared {
  // Phases move forward only. connect() accepts Idle alone, and Closed is final, whether it comes
  // from a failure, a refused join or disconnect().
  enum class Phase { Idle, Joining, Connected, Closed };

  http::Client http;
  std::string endpoint;  // polling endpoint with "&sid=..."
  std::string ns;
  std::chrono::milliseconds request_timeout{};
  std::chrono::milliseconds poll_timeout{};
  std::function<void(const std::string&)> on_error;

  std::mutex send_mutex;  // the server refuses overlapping sends of one session
  // Guards phase, next_ack and acks. The endpoint, namespace, time-outs and error handler are not
  // covered: connect() writes them before the receiving thread starts, and they must stay
  // unchanged afterwards.
  std::mutex mutex;
  Phase phase = Phase::Idle;
  std::uint64_t next_ack = 0;
  struct PendingAck {
    std::chrono::steady_clock::time_point deadline;
    AckCallback callback;
  };
  std::map<std::uint64_t, PendingAck> acks;
  // Set by whichever of handle() and fail() moves the phase out of Joining; that change happens
  // under the mutex, so it is set once.
  tasks::OneShot<Status> joined;
  tasks::TaskHandle receiver;

  Status post(const std::string& body) {
    // Held for the whole exchange, so an emit can wait here behind a pong or another emit. Do not
    // take it while holding mutex, or the receiving thread would be blocked for as long as the
    // request lasts.
    std::lock_guard lock(send_mutex);
    http::Request request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "text/plain;charset=UTF-8"}};
    request.body = body;
    request.timeout = request_timeout;
    request.connect_timeout = request_timeout;
    auto response = http.send(request);
    if (!response.ok() || response.status != 200) return err(fmt::format("send failed: {}", transport_text(response)));
    return {};
  }

  // Ends the session from the receiving side: a pending join fails, a joined one reports through on_error.
  void fail(const std::string& message) {
    // The old phase is copied under the lock and acted on after it is released, so on_error may
    // call back into the client without deadlocking. If the phase was already Closed, nothing is
    // reported. Pending acknowledgement callbacks are dropped without being run.
    Phase was;
    {
      std::lock_guard lock(mutex);
      was = phase;
      phase = Phase::Closed;
      acks.clear();
    }
    if (was == Phase::Joining) joined.set(err(message));
    if (was == Phase::Connected && on_error) on_error(message);
  }

  // Handles one Engine.IO packet; false when the session is over.
  bool handle(const std::string& packet) {
    switch (packet[0]) {
      case '1':
        fail("the server closed the connection");
        return false;
      case '2':
        // A ping is answered with a pong from this same thread, so the next poll starts after the
        // pong has been sent.
        if (auto sent = post("3"); !sent) {
          fail(sent.error());
          return false;
        }
        return true;
      case '4': break;
      default: return true;  // open, pong, upgrade, noop, binary: nothing to do over polling
    }
    auto decoded = decode_packet(std::string_view(packet).substr(1));
    if (!decoded) {
      // A packet that cannot be read ends the session, as a Socket.IO client's decoder does: whatever it
      // answered would otherwise be waited for until its time-out.
      fail(fmt::format("the server sent a packet that was refused: {}", decoded.error()));
      return false;
    }
    // Packets of other namespaces are skipped without ending the session.
    if (decoded->ns != ns) return true;
    auto& p = *decoded;
    if (p.type == Packet::Connect) {
      {
        std::lock_guard lock(mutex);
        // A repeated connect packet, or one that arrives after the client was closed, must not set
        // the join result again.
        if (phase != Phase::Joining) return true;
        phase = Phase::Connected;
      }
      joined.set(Status{});
    } else if (p.type == Packet::ConnectError) {
      std::string message = p.data.is_object() && p.data.contains("message") && p.data["message"].is_string()
                                ? p.data["message"].get<std::string>()
                                : short_text(p.data.dump());
      fail(fmt::format("the server refused namespace {}: {}", ns, message));
      return false;
    } else if (p.type == Packet::Disconnect) {
      fail(fmt::format("the server left namespace {}", ns));
      return false;
    } else if (p.type == Packet::Ack && p.id) {
      // The callback is moved out under the lock and run after it, so it may emit again. An answer
      // after the deadline removes its entry without a call, and an unknown id is ignored. Data
      // that is not an array is wrapped, so 5 reaches the callback as [5].
      AckCallback callback;
      {
        std::lock_guard lock(mutex);
        auto it = acks.find(*p.id);
        if (it == acks.end()) return true;
        if (std::chrono::steady_clock::now() <= it->second.deadline) callback = std::move(it->second.callback);
        acks.erase(it);
      }
      if (callback) callback(p.data.is_array() ? p.data : nlohmann::json::array({p.data}));
    }
    return true;
  }

  void receive(std::stop_token stop) {
    while (!stop.stop_requested()) {
      http::Request request;
      request.url = endpoint;
      request.timeout = poll_timeout;
      request.connect_timeout = request_timeout;
      request.body_limit = kPollBodyLimit;
      request.stop = stop;
      auto response = http.send(request);
      // Tested before the response is judged, so that a poll ended by a deliberate stop is not
      // reported as a failure.
      if (stop.stop_requested()) return;
      if (!response.ok() || response.status != 200) {
        fail(fmt::format("polling failed: {}", transport_text(response)));
        return;
      }
      for (const auto& packet : split_payload(response.body)) {
        // handle() has already called fail() whenever it returns false, so the thread can simply
        // end, leaving the rest of the body unread.
        if (!handle(packet)) return;
      }
      // Expired acknowledgements are forgotten so that a silent server cannot grow the table.
      std::lock_guard lock(mutex);
      auto now = std::chrono::steady_clock::now();
      std::erase_if(acks, [&](const auto& entry) { return entry.second.deadline < now; });
    }
  }
};

Client::Client(Options options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

Client::~Client() {
  // This requests the stop and does not wait for the thread, so a callback already under way may
  // outlast the client; whatever it refers to must live long enough.
  shared_->receiver.request_stop();
}

bool Client::connected() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->phase == Shared::Phase::Connected;
}

Status Client::connect(std::chrono::milliseconds timeout) {
  // Taken before the handshake, so that the time spent there and on sending the join packet is
  // deducted from the wait for the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.phase != Shared::Phase::Idle) return err("the client was already connected once");
    s.phase = Shared::Phase::Joining;
  }
  // Closes the client for good, so even a malformed URL uses up its single connection attempt.
  auto fail_now = [&](std::string message) -> Status {
    std::lock_guard lock(s.mutex);
    s.phase = Shared::Phase::Closed;
    return err(std::move(message));
  };

  auto endpoint = polling_endpoint(options_.url);
  if (!endpoint) return fail_now(endpoint.error());
  s.ns = options_.ns.empty() ? "/" : options_.ns;
  // "admin" becomes "/admin", the form decode_packet() yields, because handle() compares the two
  // exactly.
  if (s.ns[0] != '/') s.ns.insert(s.ns.begin(), '/');
  // A single request gets no more time than the whole connect call. The value stays in use for
  // later sends and for the wait in disconnect().
  s.request_timeout = std::min(options_.request_timeout, timeout);
  s.on_error = options_.on_error;

  http::Request handshake;
  handshake.url = *endpoint;
  handshake.timeout = s.request_timeout;
  handshake.connect_timeout = s.request_timeout;
  handshake.body_limit = kPollBodyLimit;
  auto response = s.http.send(handshake);
  if (!response.ok() || response.status != 200) return fail_now(fmt::format("handshake failed: {}", transport_text(response)));
  auto packets = split_payload(response.body);
  if (packets.empty() || packets[0][0] != '0') return fail_now("handshake failed: the answer is not an open packet");
  auto opened = json::parse_strict(std::string_view(packets[0]).substr(1));
  const nlohmann::json open = opened ? std::move(opened).value() : nlohmann::json();
  if (!open.is_object() || !open.contains("sid") || !open["sid"].is_string() || open["sid"].get<std::string>().empty())
    return fail_now("handshake failed: the open packet has no session id");
  // A missing, negative or non-integer number gives the fallback, and anything larger counts as
  // 60000. Capping each value before the addition keeps the sum from overflowing.
  auto number_ms = [&](const char* key, long long fallback) {
    auto it = open.find(key);
    if (it == open.end() || !it->is_number_unsigned()) return std::chrono::milliseconds(fallback);
    return std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxPollWait.count()));
  };
  // With the fallbacks this is 25 s + 20 s = 45 s, below the cap, plus the 5 s margin: 50 s. The
  // most it can reach is 65 s.
  s.poll_timeout = std::min(number_ms("pingInterval", 25000) + number_ms("pingTimeout", 20000), kMaxPollWait) + kPollMargin;
  s.endpoint = *endpoint + "&sid=" + http::url_encode(open["sid"].get<std::string>());

  auto keep = shared_;
  // The thread reads the endpoint and the time-outs without a lock, so they have to be set by now.
  // It starts before the join packet is sent because the server's answer arrives through a poll.
  s.receiver = tasks::spawn("socketio-poll", [keep](std::stop_token stop) { keep->receive(stop); });

  Packet join;
  join.type = Packet::Connect;
  join.ns = s.ns;
  if (auto sent = s.post("4" + encode_packet(join)); !sent) {
    s.receiver.request_stop();
    return fail_now(sent.error());
  }
  auto remaining = deadline - std::chrono::steady_clock::now();
  // Once the deadline has passed the remainder is negative; clamped to zero, it still accepts an
  // answer that is already there.
  auto result = s.joined.wait_for(std::max(remaining, std::chrono::steady_clock::duration::zero()));
  // An empty result means that no answer came in time. A refusal by the server is an answer,
  // holding a failed Status, and is returned below.
  if (!result) {
    s.receiver.request_stop();
    return fail_now(fmt::format("timed out joining namespace {}", s.ns));
  }
  if (!result->ok()) s.receiver.request_stop();
  return *result;
}

Status Client::emit_with_ack(std::string_view event, const nlohmann::json& arg, std::chrono::milliseconds ack_timeout,
                             AckCallback callback) {
  auto& s = *shared_;
  std::uint64_t id;
  {
    std::lock_guard lock(s.mutex);
    if (s.phase != Shared::Phase::Connected) return err("not connected");
    id = s.next_ack++;
    // Registered before sending, since the acknowledgement can reach the receiving thread before
    // post() returns.
    s.acks[id] = {std::chrono::steady_clock::now() + ack_timeout, std::move(callback)};
  }
  Packet packet;
  packet.type = Packet::Event;
  packet.ns = s.ns;
  packet.id = id;
  packet.data = nlohmann::json::array({std::string(event), arg});
  // In namespace "/", the first event "run" with argument 1 is sent as 420["run",1]: 4 for a
  // message, 2 for an event, 0 for the id.
  auto sent = s.post("4" + encode_packet(packet));
  if (!sent) {
    std::lock_guard lock(s.mutex);
    // The caller learns of the failure from the returned Status, so the entry is not left to wait
    // for its deadline.
    s.acks.erase(id);
  }
  return sent;
}

Status Client::disconnect() {
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    // This also closes a client that was never connected, so a later connect() is refused.
    if (s.phase != Shared::Phase::Connected) {
      s.phase = Shared::Phase::Closed;
      s.receiver.request_stop();
      return err("not connected");
    }
    // Set before the leave packet goes out: when the server then ends the session or a poll fails,
    // fail() finds Closed and does not call on_error.
    s.phase = Shared::Phase::Closed;
    s.acks.clear();
  }
  Packet leave;
  leave.type = Packet::Disconnect;
  leave.ns = s.ns;
  // Both packets travel in one body, the leave packet first; for namespace "/" that is "41", the
  // separator, then "1", which closes the session.
  auto sent = s.post(join_payload({"4" + encode_packet(leave), "1"}));
  s.receiver.request_stop();
  // The stop is requested even if the send failed, and the wait is bounded, so a slow poll cannot
  // hold the caller beyond request_timeout here.
  s.receiver.wait_for(s.request_timeout);
  return sent;
}

}  // namespace varnex::socketio
