#include "common/error_report/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <random>

#include "common/error_report/envelope.h"
#include "common/http/http_client.h"
#include "common/tasks/tasks.h"

namespace varnex::error_report {
namespace {

using Clock = std::chrono::steady_clock;

struct QueuedEvent {
  std::string event_id;
  std::string payload;
};

// The collector answers with an event id at most; only its headers matter here.
constexpr std::size_t kMaxCollectorAnswer = 64 * 1024;

std::string dump(const nlohmann::json& value) {
  // Log texts may carry bytes that are not UTF-8 (output of other programs): replace them, never throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool sampled_out(double rate) {
  if (rate >= 1.0) return false;
  if (rate <= 0.0) return true;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= rate;
}

// The longest back-off a collector can ask for. Its headers come from the network: a larger figure (or one
// that does not fit a clock's range) backs off for this long instead.
constexpr std::chrono::hours kMaxBackoff{24};

// A number of seconds from a header: finite and not negative, else nothing.
std::optional<double> parse_seconds(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::chrono::milliseconds backoff_of(double seconds) {
  constexpr double kMaxSeconds = std::chrono::duration<double>(kMaxBackoff).count();
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds) * 1000));
}

}  // namespace

struct Client::Transport {
  Dsn dsn;
  std::string auth;
  std::chrono::milliseconds send_timeout;
  tasks::Queue<QueuedEvent> queue;
  tasks::TaskHandle task;

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t pending = 0;  // queued or being sent
  bool closed = false;
  Clock::time_point limited_until{};

  Transport(Dsn d, std::size_t capacity, std::chrono::milliseconds timeout)
      : dsn(std::move(d)), auth(auth_header(dsn, fmt::format("{}/{}", kSdkName, kSdkVersion))),
        send_timeout(timeout), queue(capacity) {}

  bool enqueue(QueuedEvent event) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    ++pending;  // counted before the push, so the sender can never finish it first
    if (queue.push(std::move(event))) return true;
    --pending;
    return false;
  }

  void finished_one() {
    std::lock_guard lock(mutex);
    if (pending > 0) --pending;
    if (pending == 0) idle.notify_all();
  }

  bool rate_limited() {
    std::lock_guard lock(mutex);
    return Clock::now() < limited_until;
  }

  void limit_for(double seconds) {
    auto until = Clock::now() + backoff_of(seconds);
    std::lock_guard lock(mutex);
    limited_until = std::max(limited_until, until);
  }

  // The collector's limits: "X-Sentry-Rate-Limits: <seconds>:<categories>:<scope>..., ..." where an empty
  // category list means every kind of item; a bare 429 uses Retry-After (60 seconds when absent).
  void note_limits(const http::Response& response) {
    if (auto limits = response.header("x-sentry-rate-limits")) {
      std::string_view rest = *limits;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        auto colon = entry.find(':');
        auto seconds = parse_seconds(entry.substr(0, colon));
        if (!seconds) continue;
        std::string_view categories =
            colon == std::string_view::npos ? std::string_view{} : entry.substr(colon + 1);
        categories = categories.substr(0, categories.find(':'));
        bool applies = categories.empty();
        while (!categories.empty() && !applies) {
          auto semi = categories.find(';');
          std::string_view category = categories.substr(0, semi);
          applies = category == "error" || category == "default";
          categories = semi == std::string_view::npos ? std::string_view{} : categories.substr(semi + 1);
        }
        if (applies) limit_for(*seconds);
      }
      return;
    }
    if (response.status == 429) {
      auto retry = response.header("retry-after");
      auto seconds = retry ? parse_seconds(*retry) : std::nullopt;
      limit_for(seconds ? *seconds : 60.0);
    }
  }

  void send(const QueuedEvent& event, std::stop_token stop) {
    if (rate_limited()) return;
    http::Request request;
    request.method = "POST";
    request.url = dsn.envelope_url();
    request.headers = {{"Content-Type", kEnvelopeContentType}, {"X-Sentry-Auth", auth}};
    request.body = build_envelope(event.event_id, std::chrono::system_clock::now(), dsn, {{"event", event.payload}});
    request.timeout = send_timeout;
    request.connect_timeout = std::min(send_timeout, std::chrono::milliseconds(5000));
    request.stop = stop;
    request.body_limit = kMaxCollectorAnswer;
    auto response = http::send(request);
    if (response.ok()) note_limits(response);
    // Other failures drop the event: reports are best effort and never retried into a growing backlog.
  }

  static void run(const std::shared_ptr<Transport>& self, std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto event = self->queue.pop(stop);
      if (!event) {
        std::lock_guard lock(self->mutex);
        if (self->closed) break;
        continue;
      }
      self->send(*event, stop);
      self->finished_one();
    }
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      transport_(std::make_shared<Transport>(options_.dsn, options_.queue_capacity, options_.send_timeout)) {}

std::shared_ptr<Client> Client::start(ClientOptions options) {
  std::shared_ptr<Client> client(new Client(std::move(options)));
  auto transport = client->transport_;
  transport->task = tasks::spawn("error-report-send", [transport](std::stop_token stop) {
    Transport::run(transport, stop);
  });
  return client;
}

Client::~Client() { close(std::chrono::milliseconds(0)); }

std::optional<std::string> Client::capture_event(nlohmann::json event) {
  {
    std::lock_guard lock(transport_->mutex);
    if (transport_->closed) return std::nullopt;
  }
  if (sampled_out(options_.sample_rate)) return std::nullopt;
  if (!event.is_object()) event = nlohmann::json::object();

  if (!event.contains("event_id") || !event["event_id"].is_string()) event["event_id"] = new_event_id();
  if (!event.contains("timestamp")) event["timestamp"] = protocol_timestamp(std::chrono::system_clock::now());
  if (!event.contains("platform")) event["platform"] = "native";
  if (!event.contains("level")) event["level"] = "error";
  if (!event.contains("release") && !options_.release.empty()) event["release"] = options_.release;
  if (!event.contains("environment") && !options_.environment.empty()) event["environment"] = options_.environment;
  event["sdk"] = {{"name", kSdkName}, {"version", kSdkVersion}};

  {
    std::lock_guard lock(scope_mutex_);
    if (!tags_.empty()) {
      auto& tags = event["tags"];
      if (!tags.is_object()) tags = nlohmann::json::object();
      for (auto& [key, value] : tags_.items()) {
        if (!tags.contains(key)) tags[key] = value;
      }
    }
    if (!user_.is_null() && !event.contains("user")) event["user"] = user_;
    if (!breadcrumbs_.empty() && !event.contains("breadcrumbs")) {
      nlohmann::json values = nlohmann::json::array();
      for (const auto& crumb : breadcrumbs_) values.push_back(crumb);
      event["breadcrumbs"] = {{"values", std::move(values)}};
    }
  }

  // Scrubbed before the hook as well as after it: the hook's masking could cut a secret into pieces that the
  // scrubber no longer recognises.
  if (options_.scrubber) options_.scrubber->scrub(event);
  if (options_.before_send) {
    auto kept = options_.before_send(std::move(event));
    if (!kept) return std::nullopt;
    event = std::move(*kept);
  }
  if (options_.scrubber) options_.scrubber->scrub(event);

  QueuedEvent queued;
  if (event.contains("event_id") && event["event_id"].is_string()) queued.event_id = event["event_id"];
  queued.payload = dump(event);
  std::string id = queued.event_id;
  if (!transport_->enqueue(std::move(queued))) return std::nullopt;
  return id;
}

void Client::add_breadcrumb(nlohmann::json breadcrumb) {
  if (!breadcrumb.is_object()) return;
  if (!breadcrumb.contains("timestamp")) {
    breadcrumb["timestamp"] = protocol_timestamp(std::chrono::system_clock::now());
  }
  // Scrubbed when recorded as well as when sent, so a secret forgotten later never leaves in an old breadcrumb.
  if (options_.scrubber) options_.scrubber->scrub(breadcrumb);
  std::lock_guard lock(scope_mutex_);
  if (options_.max_breadcrumbs == 0) return;
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void Client::set_tag(const std::string& key, const std::string& value) {
  std::lock_guard lock(scope_mutex_);
  tags_[key] = value;
}

void Client::set_user(nlohmann::json user) {
  std::lock_guard lock(scope_mutex_);
  user_ = user.is_object() ? std::move(user) : nlohmann::json();
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(transport_->mutex);
  return transport_->idle.wait_for(lock, timeout, [&] { return transport_->pending == 0; });
}

void Client::close(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(transport_->mutex);
    if (transport_->closed) return;
  }
  flush(timeout);
  {
    std::lock_guard lock(transport_->mutex);
    if (transport_->closed) return;
    transport_->closed = true;
  }
  transport_->queue.close();
  transport_->task.request_stop();
  // A send in progress is cancelled by the stop request; the wait is only for the thread to notice it.
  (void)transport_->task.wait_for(std::chrono::milliseconds(2000));
}

}  // namespace varnex::error_report
