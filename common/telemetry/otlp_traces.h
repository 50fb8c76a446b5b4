// Traces: tracers and spans as the program's code uses them, the process-wide tracer provider they come from,
// and the OTLP tracer provider (a batching span processor over the OTLP/HTTP span exporter). While no provider
// is installed, tracers hand out spans that record nothing.
#pragma once

#include "common/otlp/messages.h"
#include "common/result.h"
#include "common/telemetry/otlp_exporter.h"

#include <chrono>
#include <memory>
#include <string>

namespace varnex::telemetry {

namespace detail {
struct TracerCore;
}

// A span from start to end. Dropping a span that was not ended ends it.
class TraceSpan {
 public:
  TraceSpan() = default;  // records nothing
  TraceSpan(TraceSpan&& other) noexcept = default;
  TraceSpan& operator=(TraceSpan&& other) noexcept;
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;
  ~TraceSpan();

  void end();
  bool is_recording() const { return core_ != nullptr; }

 private:
  friend class Tracer;
  TraceSpan(std::shared_ptr<detail::TracerCore> core, std::string scope, otlp::Span data);
  std::shared_ptr<detail::TracerCore> core_;
  std::string scope_;
  otlp::Span data_;
};

class Tracer {
 public:
  Tracer() = default;  // its spans record nothing
  // A root span of kind internal (there is no current span to be a child of), sampled as the SDK's default
  // sampler does for a root: always.
  TraceSpan start_span(std::string name) const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<detail::TracerCore> core, std::string scope)
      : core_(std::move(core)), scope_(std::move(scope)) {}
  std::shared_ptr<detail::TracerCore> core_;
  std::string scope_;
};

class TracerProvider {
 public:
  // Batch defaults: a queue of 2048 spans, batches of at most 512, an export every 5 seconds, an export time-out
  // of 30 seconds (OTEL_BSP_*).
  static BatchSettings default_batch_settings();

  TracerProvider(otlp::Resource resource, OtlpHttpExporter exporter, BatchSettings settings);
  Tracer tracer(std::string name) const;
  // Exports the ended spans still queued and stops the export thread, waiting at most `timeout`. Spans that end
  // later are dropped.
  Status shutdown(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::TracerCore> core_;
};

// The process-wide tracer provider (null while none is installed).
void set_tracer_provider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> tracer_provider();
// A tracer from the process-wide provider, or one whose spans record nothing.
Tracer tracer(std::string name);

}  // namespace varnex::telemetry
