/*
 * Records spans and sends them in batches. A Tracer gives a new span its ids and start time,
 * TraceSpan::end() adds the end time and queues it, and the batch processor's callback groups,
 * encodes and sends what has gathered. Provider, tracers and running spans share one TracerCore,
 * so a span can outlive the provider it came from. Replacing the process-wide provider affects
 * tracers obtained afterwards; those already handed out keep their old core.
 */
#include "common/telemetry/otlp_traces.h"

#include <algorithm>
#include <random>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace varnex::telemetry {

namespace {

struct EndedSpan {
  std::string scope;
  otlp::Span span;
};

// Random, never all zero (an all-zero id is invalid in W3C trace context).
std::string random_id(std::size_t size) {
  // One generator per thread, seeded on first use, so drawing ids needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string id(size, '\0');
  // The id starts as all zeros, so the body runs at least once and repeats if a draw is all zeros
  // again. The size must be above 0, because the condition always holds for an empty id.
  while (std::all_of(id.begin(), id.end(), [](char c) { return c == 0; })) {
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t v = generator();
      // Each draw fills up to eight bytes: a 16-byte trace id takes two draws, an 8-byte span id
      // one.
      for (std::size_t j = 0; j < 8 && i + j < size; ++j) id[i + j] = static_cast<char>((v >> (8 * j)) & 0xff);
    }
  }
  return id;
}

// W3C "sampled", and the bit saying whether the parent is remote is known (there is no parent).
constexpr std::uint32_t kSampledFlags = 0x01 | 0x100;

// Puts all spans under one resource, grouped by scope in order of first appearance: scopes a, b, a
// give a with two spans and b with one.
otlp::ExportTraceServiceRequest build_request(const otlp::Resource& resource, std::vector<EndedSpan> batch) {
  otlp::ResourceSpans rs;
  rs.resource = resource;
  for (auto& ended : batch) {
    auto it = std::find_if(rs.scope_spans.begin(), rs.scope_spans.end(),
                           [&](const otlp::ScopeSpans& s) { return s.scope.name == ended.scope; });
    if (it == rs.scope_spans.end()) {
      rs.scope_spans.emplace_back();
      rs.scope_spans.back().scope.name = ended.scope;
      // Adding an element may move the vector's storage, so the iterator is taken afresh.
      it = std::prev(rs.scope_spans.end());
    }
    it->spans.push_back(std::move(ended.span));
  }
  otlp::ExportTraceServiceRequest request;
  request.resource_spans.push_back(std::move(rs));
  return request;
}

}  // namespace

namespace detail {

struct TracerCore {
  TracerCore(otlp::Resource resource, OtlpHttpExporter exporter, BatchSettings settings)
      : processor("otlp-traces", settings,
                  [resource = std::move(resource), exporter = std::move(exporter), timeout = settings.export_timeout](
                      std::vector<EndedSpan> batch, std::stop_token stop) {
                    exporter.send(otlp::encode(build_request(resource, std::move(batch))), std::move(stop), timeout);
                  }) {}
  BatchProcessor<EndedSpan> processor;
};

}  // namespace detail

TraceSpan::TraceSpan(std::shared_ptr<detail::TracerCore> core, std::string scope, otlp::Span data)
    : core_(std::move(core)), scope_(std::move(scope)), data_(std::move(data)) {}

TraceSpan& TraceSpan::operator=(TraceSpan&& other) noexcept {
  if (this != &other) {
    // The span held so far is ended and queued before it is overwritten. The self-assignment check
    // keeps a running span from being ended by this.
    end();
    core_ = std::move(other.core_);
    scope_ = std::move(other.scope_);
    data_ = std::move(other.data_);
  }
  return *this;
}

TraceSpan::~TraceSpan() { end(); }

void TraceSpan::end() {
  if (!core_) return;
  // Taking the core out first turns a second end(), or the destructor after it, into a no-op, and
  // the local pointer keeps the processor alive during the push.
  auto core = std::move(core_);
  core_ = nullptr;
  data_.end_time_unix_nano = now_unix_nano();
  core->processor.push(EndedSpan{std::move(scope_), std::move(data_)});
}

TraceSpan Tracer::start_span(std::string name) const {
  if (!core_) return TraceSpan();
  otlp::Span data;
  data.trace_id = random_id(16);
  data.span_id = random_id(8);
  data.flags = kSampledFlags;
  data.name = std::move(name);
  data.kind = otlp::SpanKind::Internal;
  data.start_time_unix_nano = now_unix_nano();
  return TraceSpan(core_, scope_, std::move(data));
}

BatchSettings TracerProvider::default_batch_settings() {
  return batch_settings_from_env(
      "OTEL_BSP", BatchSettings{2048, 512, std::chrono::milliseconds(5000), std::chrono::milliseconds(30000)});
}

TracerProvider::TracerProvider(otlp::Resource resource, OtlpHttpExporter exporter, BatchSettings settings)
    : core_(std::make_shared<detail::TracerCore>(std::move(resource), std::move(exporter), settings)) {}

Tracer TracerProvider::tracer(std::string name) const { return Tracer(core_, std::move(name)); }

Status TracerProvider::shutdown(std::chrono::milliseconds timeout) { return core_->processor.shutdown(timeout); }

namespace {

struct GlobalTracerProvider {
  std::shared_mutex mutex;
  std::shared_ptr<TracerProvider> provider;
};

GlobalTracerProvider& global() {
  static auto* g = new GlobalTracerProvider();  // never destroyed: threads may trace during exit
  return *g;
}

}  // namespace

void set_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  std::unique_lock lock(global().mutex);
  global().provider = std::move(provider);
}

std::shared_ptr<TracerProvider> tracer_provider() {
  // Readers share the lock and get their own reference, so the provider stays alive for them even
  // if it is replaced meanwhile.
  std::shared_lock lock(global().mutex);
  return global().provider;
}

Tracer tracer(std::string name) {
  auto provider = tracer_provider();
  if (!provider) return Tracer();
  return provider->tracer(std::move(name));
}

}  // namespace varnex::telemetry
