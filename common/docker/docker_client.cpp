/*
 * Sends Docker Engine requests over HTTP and turns the answers into typed results or errors. A
 * typed call fills an Exchange; answers read whole go through send() on direct_, while logs,
 * events, create_image and load_image go through stream() on http_, which hands the pieces to a
 * StreamReader. Both build the address with url_for(), which settles the API version on first need
 * through version() and keeps it in Negotiated, shared by the client's copies and guarded by its
 * mutex. The /version request itself must stay unversioned, or the negotiation would call itself
 * without end.
 */
#include "common/docker/docker_client.h"

#include "common/http/http_client.h"
#include "common/json/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnex::docker {

using Clock = std::chrono::steady_clock;

namespace {

// The engine keeps a 2xx answer for success; 304 means "already in that state" for stop and start.
bool is_success(int status, bool not_modified_ok) {
  return (status >= 200 && status < 300) || (not_modified_ok && status == 304);
}

// The query's words for a boolean; std::to_string would give "1" or "0".
std::string flag(bool value) { return value ? "true" : "false"; }

DockerClient::Exchange exchange_of(std::string method, std::string path, bool versioned = true) {
  DockerClient::Exchange e;
  e.method = std::move(method);
  e.path = std::move(path);
  e.versioned = versioned;
  return e;
}

// The engine sends every answer as it is, whatever encodings a request offers, so its requests offer none:
// libcurl would otherwise format the offer into every request, a few per cent of a small call's processor time.
constexpr bool kOfferEncodings = false;

// The largest error body kept for the error text of a streamed answer with an error status.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// Ends a streamed call whose answer has not begun within its limit. libcurl's own limit covers the whole
// transfer, which a stream must not have, so a small watch thread stops the transfer instead. It also forwards
// the caller's stop token.
class AnswerWatch {
 public:
  // If the caller's token is already stopped, the callback runs right here in the initialiser, so
  // source_ has to exist before forward_. The thread starts in the body, when the mutex, the
  // condition and the flags it uses are all built.
  AnswerWatch(std::stop_token caller, std::chrono::milliseconds answer_limit)
      : forward_(std::move(caller), Forward{&source_}) {
    const auto deadline = Clock::now() + answer_limit;
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mutex_);
      // The predicate form ignores spurious wake-ups and returns the predicate's value at the
      // deadline, so an answer that began at the last moment still counts as begun.
      if (!changed_.wait_until(lock, deadline, [this] { return began_ || done_; })) {
        // Set before the stop is requested, so that whoever sees the transfer stopped by this
        // thread also reads the time-out.
        timed_out_ = true;
        source_.request_stop();
      }
    });
  }
  ~AnswerWatch() {
    {
      // Changed under the mutex: otherwise the notification could fall between the thread's check
      // and its wait, and the destructor would sit in join() until the deadline.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    // The thread uses this object's members, so it must be finished before they go; destroying a
    // joinable std::thread would also end the program.
    thread_.join();
  }
  AnswerWatch(const AnswerWatch&) = delete;
  AnswerWatch& operator=(const AnswerWatch&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Lets the watch thread finish, which lifts the time limit. The caller's stop token still works
  // afterwards, because forward_ stays registered until the object is destroyed.
  void began() {
    {
      std::lock_guard lock(mutex_);
      began_ = true;
    }
    changed_.notify_all();
  }
  bool timed_out() const { return timed_out_; }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  // Declared before forward_ and therefore destroyed after it: the destructor of a stop_callback
  // waits for a callback running on another thread, which may still be using this source.
  std::stop_source source_;
  std::stop_callback<Forward> forward_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool began_ = false;
  bool done_ = false;
  // Atomic because timed_out() reads it without taking the mutex.
  std::atomic<bool> timed_out_{false};
  std::thread thread_;
};

template <typename T>
Result<T> parse_answer(const Result<std::string>& body, Result<T> (*read)(nlohmann::json)) {
  if (!body) return err(body.error());
  auto parsed = json::parse_strict(body.value());
  if (!parsed) return err(json_error(parsed.error()));
  return read(std::move(parsed).value());
}

// For the answers read straight from their text, which the record keeps.
template <typename T>
Result<T> read_answer(Result<std::string>&& body, Result<T> (*read)(std::string)) {
  if (!body) return err(body.error());
  return read(std::move(body).value());
}

}  // namespace

// A line-delimited JSON answer: each value goes to `sink`, which sets `failure` to end the call with an error.
struct DockerClient::JsonLines {
  JsonLineDecoder decoder;
  JsonLineDecoder::Sink sink;
  Status failure;

  // The handlers hold `this`, and the callers' sinks refer to the same object, so it must stay in
  // place until stream() has returned.
  StreamReader reader() {
    StreamReader r;
    r.piece = [this](std::string_view piece) -> Result<bool> {
      if (auto fed = decoder.feed(piece, sink); !fed) return err(fed.error());
      // Looked at before stopped(): a sink returns false both for an error and for a wanted end,
      // and only `failure` tells them apart.
      if (!failure) return err(failure.error());
      return !decoder.stopped();
    };
    r.end = [this]() -> Status {
      // finish() is given the sink too, so a failure may be set as late as this and is returned
      // after it.
      if (auto fed = decoder.finish(sink); !fed) return fed;
      return failure;
    };
    return r;
  }
};

struct DockerClient::Negotiated {
  std::mutex mutex;
  // Empty until the first usable version report. Once set it is not replaced, which lets url_for()
  // rely on a prefix it reads after api_version() has succeeded.
  std::optional<ApiVersion> version;
  std::string prefix;   // the version's path prefix ("/v1.41"), set with it
  std::string failure;  // why the last version report settled nothing
};

Result<DockerClient> DockerClient::connect(std::string_view engine_url, ClientOptions options) {
  std::string_view rest;
  if (engine_url.starts_with("tcp://")) {
    rest = engine_url.substr(6);
  } else if (engine_url.starts_with("http://")) {
    rest = engine_url.substr(7);
  } else {
    return err(fmt::format("Unsupported URI scheme {}", engine_url));
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return err(fmt::format("Invalid engine address {}", engine_url));
  }
  auto config = std::make_shared<Config>(Config{std::string(engine_url), "http://" + std::string(rest), options});
  return DockerClient(std::move(config), std::make_shared<Negotiated>());
}

Result<ApiVersion> DockerClient::api_version(const CallOptions& call) const {
  {
    // The lock ends with this block because version() takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(negotiated_->mutex);
    if (negotiated_->version) return *negotiated_->version;
  }
  // Two first calls at once may both ask; both learn the same answer. No lock is held over the request.
  auto report = version(call);
  if (!report) return err(report.error());
  std::lock_guard lock(negotiated_->mutex);
  // version() succeeds when the engine sent a readable report, even if no common API version came
  // out of it; the reason is then in `failure`.
  if (!negotiated_->version) return err(negotiated_->failure);
  return *negotiated_->version;
}

// What is left of the call's stream limit after the requests made since `started` (the version negotiation, an
// inspection): the rest of the limit, and no request of its own may take longer.
CallOptions DockerClient::within_stream_limit(const CallOptions& call, Clock::time_point started) const {
  if (!call.stream_limit) return call;
  using std::chrono::milliseconds;
  // With a stream limit of 10 s, 3 s spent and the default request time-out of 120 s, both
  // stream_limit and timeout become 7 s. `call` must be the caller's own options: applied to a
  // result of this function, the time spent would be taken off twice.
  const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  // At least 1 ms, even when the limit is used up: stream() passes 0 to the transfer for "no
  // limit", so a remainder of zero would lift the limit.
  const auto left = std::max(milliseconds(1), *call.stream_limit - spent);
  CallOptions out = call;
  out.stream_limit = left;
  out.timeout = std::min(call.timeout.value_or(config_->options.request_timeout), left);
  return out;
}

Result<std::string> DockerClient::url_for(const Exchange& exchange, const CallOptions& call) const {
  std::string url;
  url.reserve(config_->base_url.size() + 8 + exchange.path.size() + 32);
  url += config_->base_url;
  if (exchange.versioned) {
    // May send GET /version first, under the same call options. The stop token thus covers the
    // negotiation as well.
    if (auto v = api_version(call); !v) return err(v.error());
    // The text is shared with other threads through the client's copies, so it is read under the
    // lock.
    std::lock_guard lock(negotiated_->mutex);  // settled now, and never unsettled
    url += negotiated_->prefix;
  }
  url += exchange.path;
  url += query_string(exchange.query);
  return url;
}

Result<std::string> DockerClient::send(const Exchange& exchange, const CallOptions& call) const {
  // The time-out counts for one request. With 5 s, a first call that also has to negotiate the
  // version can take up to about 10 s.
  auto url = url_for(exchange, call);
  if (!url) return err(url.error());
  http::Request request;
  request.method = exchange.method;
  request.url = std::move(url.value());
  request.body = exchange.body;
  if (!exchange.content_type.empty()) request.headers.emplace_back("Content-Type", exchange.content_type);
  request.timeout = call.timeout.value_or(config_->options.request_timeout);
  request.connect_timeout = request.timeout;
  request.stop = call.stop;
  request.body_limit = kMaxAnswerBytes;
  request.decode_content = kOfferEncodings;
  request.keep_headers = false;  // an answer is its status and body
  http::Response response = direct_.send(request);
  // Without an answer there is no status to judge, so the transport's error is dealt with first.
  if (!response.ok()) return err(transport_error(response));
  if (!is_success(response.status, exchange.not_modified_ok))
    return err(status_error(response.status, response.body), response.status);
  return std::move(response.body);
}

Status DockerClient::stream(const Exchange& exchange, const CallOptions& call, const StreamReader& reader,
                            std::chrono::steady_clock::time_point started) const {
  auto url = url_for(exchange, within_stream_limit(call, started));
  if (!url) return err(url.error());
  // Worked out again because url_for() may have spent part of the limit on the negotiation.
  const CallOptions rest = within_stream_limit(call, started);
  // The limit for the answer to begin. Without a stream limit it is the call's time-out or the
  // client's; with one, within_stream_limit() has already cut it to what is left.
  const auto answer_limit = rest.timeout.value_or(config_->options.request_timeout);

  AnswerWatch watch(call.stop, answer_limit);
  int status = 0;
  std::string error_body;
  Status failure;
  bool ended_by_reader = false;

  http::Request request;
  request.method = exchange.method;
  request.url = std::move(url.value());
  request.body = exchange.body;
  if (!exchange.content_type.empty()) request.headers.emplace_back("Content-Type", exchange.content_type);
  // Zero leaves the transfer without a limit, so a followed log can run for as long as it likes;
  // the watch alone then guards the wait for the answer.
  request.timeout = rest.stream_limit.value_or(std::chrono::milliseconds(0));
  request.connect_timeout = answer_limit;
  request.decode_content = kOfferEncodings;
  request.stop = watch.token();
  request.on_headers = [&](int s, const std::multimap<std::string, std::string>& headers) {
    if (s == 0) return;  // no answer at all: the transfer's error tells why
    status = s;
    // Called for error statuses too: the engine has answered, and a slow error body must not be
    // reported as a time-out of the answer.
    watch.began();
    if (is_success(status, false) && reader.begin) {
      auto type = headers.find("content-type");
      reader.begin(type == headers.end() ? std::string() : type->second);
    }
  };
  request.on_body = [&](std::string_view piece) {
    if (!is_success(status, false)) {
      // Past the limit, bytes are read and dropped. With 65,000 bytes held and a piece of 1,000,
      // the first 536 are kept, which makes 65,536.
      if (error_body.size() < kMaxErrorBody) error_body.append(piece.substr(0, kMaxErrorBody - error_body.size()));
      return true;
    }
    // An error ends the call with that error, false ends it with success, and true reads on.
    auto more = reader.piece(piece);
    if (!more) {
      failure = err(more.error());
      return false;
    }
    if (!more.value()) ended_by_reader = true;
    return more.value();
  };

  http::Response response = http_.send(request);
  // Comes first because the reader itself stopped the transfer, so its own error is the cause,
  // whatever the response says.
  if (!failure) return failure;
  if (!response.ok()) {
    // The watch ends the transfer through the stop token, just as a cancelling caller does; this
    // flag is what tells a time-out from a cancellation.
    if (watch.timed_out()) return err(std::string(kTimeoutError));
    return err(transport_error(response));
  }
  if (!is_success(response.status, false)) return err(status_error(response.status, error_body), response.status);
  // A reader that stopped by choice may leave half a line or frame in its decoder, which is no
  // failure, so end() runs only when the engine closed the body.
  if (ended_by_reader || !reader.end) return {};
  return reader.end();
}

Result<std::string> DockerClient::ping(const CallOptions& call) const {
  return send(exchange_of("GET", "/_ping", false), call);
}

Result<EngineVersion> DockerClient::version(const CallOptions& call) const {
  auto report = parse_answer(send(exchange_of("GET", "/version", false), call), read_engine_version);
  if (!report) return report;
  auto chosen = negotiate_api_version(report->api_version.value_or(""));
  std::lock_guard lock(negotiated_->mutex);
  // The first usable version stays for the client and its copies, even if a later report names
  // another. While none is settled, each report tries again, so an earlier failure is not final.
  if (!negotiated_->version) {
    if (chosen) {
      negotiated_->version = *chosen;
      // Version 1.41 gives "/v1.41". It is set under the same lock as the version, so no reader
      // finds one without the other.
      negotiated_->prefix = "/v" + chosen->text();
    } else {
      negotiated_->failure = chosen.error();
    }
  }
  return report;
}

Result<std::vector<ContainerSummary>> DockerClient::list_containers(const ListContainersOptions& options,
                                                                   const CallOptions& call) const {
  Exchange exchange = exchange_of("GET", "/containers/json");
  // The assignment replaces the whole query, so the optional entries have to be appended after it.
  exchange.query = {{"all", flag(options.all)}, {"size", flag(options.size)}};
  if (options.limit) exchange.query.emplace_back("limit", std::to_string(*options.limit));
  if (!options.filters.empty()) exchange.query.emplace_back("filters", encode_filters(options.filters));
  return read_answer(send(exchange, call), read_container_list_text);
}

Result<ContainerInspect> DockerClient::inspect_container(std::string_view id, const InspectContainerOptions& options,
                                                         const CallOptions& call) const {
  Exchange exchange = exchange_of("GET", "/containers/" + path_component(id) + "/json");
  exchange.query = {{"size", flag(options.size)}};
  return read_answer(send(exchange, call), read_container_inspect_text);
}

Status DockerClient::stop_container(std::string_view id, const StopContainerOptions& options,
                                    const CallOptions& call) const {
  Exchange exchange = exchange_of("POST", "/containers/" + path_component(id) + "/stop");
  exchange.not_modified_ok = true;
  if (options.signal) exchange.query.emplace_back("signal", *options.signal);
  // The engine answers once the container has stopped, so the wait counts against the request's
  // time-out: a `t` of 180 can outlast the default 120 s and then needs a longer
  // CallOptions::timeout.
  if (options.t) exchange.query.emplace_back("t", std::to_string(*options.t));
  auto answer = send(exchange, call);
  // failure() passes the error on whole, so the engine's status stays available as its code.
  if (!answer) return answer.failure();
  return {};
}

Status DockerClient::remove_container(std::string_view id, const RemoveContainerOptions& options,
                                      const CallOptions& call) const {
  Exchange exchange = exchange_of("DELETE", "/containers/" + path_component(id));
  exchange.query = {{"v", flag(options.v)}, {"force", flag(options.force)}, {"link", flag(options.link)}};
  auto answer = send(exchange, call);
  if (!answer) return answer.failure();
  return {};
}

Status DockerClient::logs(std::string_view id, const LogsOptions& options,
                          const std::function<bool(LogOutput&&)>& on_output, const CallOptions& call) const {
  // Taken before the negotiation and the inspection and handed on to stream(), so that one stream
  // limit covers all the requests of this call.
  const auto started = Clock::now();
  auto version = api_version(within_stream_limit(call, started));
  if (!version) return err(version.error());
  // Engines before API 1.42 do not say in the answer whether the stream is multiplexed; the container's TTY
  // setting decides it.
  std::optional<bool> tty;
  if (*version < ApiVersion{1, 42}) {
    auto inspected = inspect_container(id, {}, within_stream_limit(call, started));
    if (!inspected) return err(inspected.error());
    // An inspection without the setting counts as no TTY, hence as multiplexed. From API 1.42 on,
    // `tty` stays empty and no inspection is made.
    tty = inspected->tty.value_or(false);
  }

  Exchange exchange = exchange_of("GET", "/containers/" + path_component(id) + "/logs");
  exchange.query = {{"follow", flag(options.follow)},
                    {"stdout", flag(options.show_stdout)},
                    {"stderr", flag(options.show_stderr)},
                    {"since", std::to_string(options.since)},
                    {"until", std::to_string(options.until)},
                    {"timestamps", flag(options.timestamps)},
                    {"tail", options.tail}};
  std::optional<LogFrameDecoder> decoder;
  StreamReader reader;
  reader.begin = [&](const std::string& content_type) {
    // The TTY setting gives the starting guess and a known Content-Type overrides it. With API
    // 1.41 and a TTY the guess is raw; with 1.42 or later and no recognised type it is
    // multiplexed. Reading one form as the other would take output bytes for frame headers, or
    // print the headers.
    bool multiplexed = !tty.value_or(false);
    if (content_type.starts_with("application/vnd.docker.raw-stream")) multiplexed = false;
    if (content_type.starts_with("application/vnd.docker.multiplexed-stream")) multiplexed = true;
    decoder.emplace(multiplexed);
  };
  reader.piece = [&](std::string_view piece) -> Result<bool> {
    // Covers a piece that arrives with no decoder made yet; the choice then rests on the TTY
    // setting alone.
    if (!decoder) decoder.emplace(!tty.value_or(false));
    if (auto fed = decoder->feed(piece, on_output); !fed) return err(fed.error());
    return !decoder->stopped();
  };
  // No decoder means that no output was read, so an empty log ends in success.
  reader.end = [&]() -> Status { return decoder ? decoder->finish() : Status{}; };
  return stream(exchange, call, reader, started);
}

Status DockerClient::events(const EventsOptions& options, const std::function<bool(EventMessage&&)>& on_event,
                            const CallOptions& call) const {
  Exchange exchange = exchange_of("GET", "/events");
  if (options.since) exchange.query.emplace_back("since", *options.since);
  if (options.until) exchange.query.emplace_back("until", *options.until);
  if (!options.filters.empty()) exchange.query.emplace_back("filters", encode_filters(options.filters));
  JsonLines lines;
  lines.sink = [&](nlohmann::json&& value) {
    auto event = read_event(std::move(value));
    if (!event) {
      // Setting the failure and returning false belong together: false alone would end the call as
      // a success, as it does when on_event asks to stop.
      lines.failure = err(event.error());
      return false;
    }
    return on_event(std::move(event.value()));
  };
  // No request comes before this one here, so the stream limit starts now; a negotiation inside
  // stream() still counts against it.
  return stream(exchange, call, lines.reader(), Clock::now());
}

Result<ImageInspect> DockerClient::inspect_image(std::string_view name, const CallOptions& call) const {
  return parse_answer(send(exchange_of("GET", "/images/" + path_component(name) + "/json"), call),
                      read_image_inspect);
}

Status DockerClient::tag_image(std::string_view name, const TagImageOptions& options, const CallOptions& call) const {
  Exchange exchange = exchange_of("POST", "/images/" + path_component(name) + "/tag");
  exchange.query = {{"repo", options.repo}, {"tag", options.tag}};
  auto answer = send(exchange, call);
  if (!answer) return err(answer.error());
  return {};
}

Status DockerClient::create_image(const CreateImageOptions& options,
                                  const std::function<bool(CreateImageInfo&&)>& on_progress,
                                  const CallOptions& call) const {
  Exchange exchange = exchange_of("POST", "/images/create");
  exchange.query = {{"fromImage", options.from_image}, {"tag", options.tag}};
  JsonLines lines;
  lines.sink = [&](nlohmann::json&& value) {
    // Checked before the value is moved into the reader below. The engine may have sent a 2xx
    // status before the pull fails, so the error can arrive as a message in the stream.
    if (auto message = progress_error(value)) {
      lines.failure = err(stream_error(*message));
      return false;
    }
    auto info = read_create_image_info(std::move(value));
    if (!info) {
      lines.failure = err(info.error());
      return false;
    }
    return on_progress(std::move(info.value()));
  };
  return stream(exchange, call, lines.reader(), Clock::now());
}

Status DockerClient::load_image(std::string tar, const LoadImageOptions& options,
                                const std::function<bool(LoadImageInfo&&)>& on_message, const CallOptions& call) const {
  Exchange exchange = exchange_of("POST", "/images/load");
  // Moved, since an archive can be large and the caller has already given it up by value.
  exchange.body = std::move(tar);
  exchange.content_type = "application/x-tar";
  exchange.query = {{"quiet", flag(options.quiet)}};
  JsonLines lines;
  lines.sink = [&](nlohmann::json&& value) {
    // Unlike create_image(), there is no check for an error message here: it reaches on_message as
    // an ordinary LoadImageInfo, and a caller that ignores its `error` field sees the call
    // succeed.
    auto info = read_load_image_info(std::move(value));
    if (!info) {
      lines.failure = err(info.error());
      return false;
    }
    return on_message(std::move(info.value()));
  };
  return stream(exchange, call, lines.reader(), Clock::now());
}

}  // namespace varnex::docker
