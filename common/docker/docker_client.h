// A client of the Docker Engine API over dockerd's plain-HTTP tcp:// listener: the typed requests the program
// makes, in the API version negotiated with the engine, with streamed answers read as they arrive. A client and
// its copies keep their connections to the engine open between calls.
#pragma once

#include "common/docker/engine_errors.h"
#include "common/docker/engine_models.h"
#include "common/docker/engine_query.h"
#include "common/docker/stream_decoders.h"
#include "common/http/direct_client.h"
#include "common/http/http_client.h"
#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::docker {

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{std::chrono::seconds(120)};
// The largest answer kept whole (a long container list, an inspection with its size figures); a larger one
// fails rather than fill memory. Streamed answers are read piece by piece and are not bounded by it.
inline constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;

struct ClientOptions {
  // The limit of every request that does not name its own.
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
};

struct CallOptions {
  // This call's limit in place of the client's request time-out. For a streamed answer it covers the time until
  // the answer begins; reading the stream has no limit unless stream_limit gives one.
  std::optional<std::chrono::milliseconds> timeout;
  // For a streamed answer: a limit for the whole call, the reading and the requests made before the stream (the
  // version negotiation, an inspection) included.
  std::optional<std::chrono::milliseconds> stream_limit;
  // Ends the call early with kCancelledError.
  std::stop_token stop;
};

struct ListContainersOptions {
  bool all = false;  // stopped containers too
  std::optional<int> limit;
  bool size = false;
  Filters filters;
};

struct InspectContainerOptions {
  bool size = false;
};

struct StopContainerOptions {
  std::optional<int> t;  // seconds to wait before killing
  std::optional<std::string> signal;
};

struct RemoveContainerOptions {
  bool v = false;  // also remove anonymous volumes
  bool force = false;
  bool link = false;
};

struct LogsOptions {
  bool follow = false;
  bool show_stdout = false;  // the query's `stdout`
  bool show_stderr = false;  // the query's `stderr`
  std::int64_t since = 0;  // Unix seconds; 0: from the beginning
  std::int64_t until = 0;  // Unix seconds; 0: no end
  bool timestamps = false;
  std::string tail = "all";
};

struct EventsOptions {
  std::optional<std::string> since;  // absent: only new events
  std::optional<std::string> until;
  Filters filters;
};

struct TagImageOptions {
  std::string repo;
  std::string tag;
};

struct CreateImageOptions {
  std::string from_image;
  std::string tag;
};

struct LoadImageOptions {
  bool quiet = false;
};

class DockerClient {
 public:
  // `engine_url` is "tcp://host:port" (plain HTTP, the form dockerd's -H flag takes) or "http://host:port";
  // an IPv6 host is written in brackets. Any other scheme fails with "Unsupported URI scheme {url}". Nothing is
  // sent: an engine that is not there shows in the first request.
  static Result<DockerClient> connect(std::string_view engine_url, ClientOptions options = {});

  const std::string& engine_url() const { return config_->engine_url; }
  const std::string& base_url() const { return config_->base_url; }  // http://host:port
  std::chrono::milliseconds request_timeout() const { return config_->options.request_timeout; }

  // The API version spoken with this engine: the lower of the engine's `ApiVersion` and kNewestApiVersion,
  // learnt from GET /version on the first call that needs it and kept for the client's life.
  Result<ApiVersion> api_version(const CallOptions& call = {}) const;

  // GET /_ping: the engine's answer text ("OK"). Sent without a version prefix, so it needs no negotiation.
  Result<std::string> ping(const CallOptions& call = {}) const;
  // GET /version (without a version prefix); also settles the API version when not settled yet.
  Result<EngineVersion> version(const CallOptions& call = {}) const;

  Result<std::vector<ContainerSummary>> list_containers(const ListContainersOptions& options,
                                                        const CallOptions& call = {}) const;
  Result<ContainerInspect> inspect_container(std::string_view id, const InspectContainerOptions& options = {},
                                             const CallOptions& call = {}) const;
  // From these two, `send` and the streamed calls, an answer the engine refused carries the engine's HTTP status
  // as the error's code (`error_code()`); a failure that got no answer carries 0.
  // A container that was already stopped (the engine's 304) counts as stopped.
  Status stop_container(std::string_view id, const StopContainerOptions& options = {},
                        const CallOptions& call = {}) const;
  Status remove_container(std::string_view id, const RemoveContainerOptions& options = {},
                          const CallOptions& call = {}) const;

  // GET /containers/{id}/logs. Each piece of output goes to `on_output` as it arrives (a whole frame of the
  // multiplexed stream, or a raw piece for a container with a TTY); returning false ends the call with success.
  // Without `follow` the call ends when the engine has sent everything.
  Status logs(std::string_view id, const LogsOptions& options, const std::function<bool(LogOutput&&)>& on_output,
              const CallOptions& call = {}) const;

  // GET /events: each event as it arrives; returning false ends the call with success. The call succeeds when
  // the engine ends the stream (it does so at `until` or when it shuts down).
  Status events(const EventsOptions& options, const std::function<bool(EventMessage&&)>& on_event,
                const CallOptions& call = {}) const;

  Result<ImageInspect> inspect_image(std::string_view name, const CallOptions& call = {}) const;
  Status tag_image(std::string_view name, const TagImageOptions& options, const CallOptions& call = {}) const;

  // POST /images/create (a pull, without registry credentials): each progress message as it arrives. A message
  // that carries an error ends the call with "Docker stream error: {message}".
  Status create_image(const CreateImageOptions& options, const std::function<bool(CreateImageInfo&&)>& on_progress,
                      const CallOptions& call = {}) const;

  // POST /images/load with the archive's bytes (application/x-tar): each message as it arrives, errors the engine
  // reports for the archive included (LoadImageInfo::error); the call itself fails only for the stream.
  Status load_image(std::string tar, const LoadImageOptions& options,
                    const std::function<bool(LoadImageInfo&&)>& on_message, const CallOptions& call = {}) const;

  // One request as the typed calls send it, for requests that have no typed call here: `path` without the
  // version prefix, which `versioned` adds. The answer's body on a 2xx status (304 too when `not_modified_ok`);
  // otherwise the error text.
  struct Exchange {
    std::string method = "GET";
    std::string path;
    Query query;
    bool versioned = true;
    std::string body;
    std::string content_type;  // sent when not empty
    bool not_modified_ok = false;
  };
  Result<std::string> send(const Exchange& exchange, const CallOptions& call = {}) const;

 private:
  struct Config {
    std::string engine_url;
    std::string base_url;
    ClientOptions options;
  };
  struct Negotiated;
  struct JsonLines;
  // Receives a streamed answer: `begin` once the answer's headers have arrived with a 2xx status (with the
  // Content-Type), then each piece; a piece handler answers whether to read on, or an error that ends the call.
  struct StreamReader {
    std::function<void(const std::string& content_type)> begin;
    std::function<Result<bool>(std::string_view piece)> piece;
    std::function<Status()> end;  // the engine ended the body
  };

  DockerClient(std::shared_ptr<const Config> config, std::shared_ptr<Negotiated> negotiated)
      : config_(std::move(config)), negotiated_(std::move(negotiated)) {}

  Result<std::string> url_for(const Exchange& exchange, const CallOptions& call) const;
  CallOptions within_stream_limit(const CallOptions& call, std::chrono::steady_clock::time_point started) const;
  Status stream(const Exchange& exchange, const CallOptions& call, const StreamReader& reader,
                std::chrono::steady_clock::time_point started) const;

  std::shared_ptr<const Config> config_;
  std::shared_ptr<Negotiated> negotiated_;
  http::Client http_;  // shared by copies, like the negotiated version
  // The answers read whole, spoken on kept connections of its own when the engine is on loopback: a libcurl
  // transfer's own work would be about half of a small call's processor time.
  http::DirectClient direct_{http_};
};

}  // namespace varnex::docker
