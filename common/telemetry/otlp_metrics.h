// The OTLP metrics pipeline: a meter provider whose counters and histograms aggregate cumulatively per attribute
// set, and a periodic reader thread that collects them and sends them to the OTLP/HTTP metric exporter.
#pragma once

#include "common/otlp/messages.h"
#include "common/result.h"
#include "common/tasks/tasks.h"
#include "common/telemetry/instruments.h"
#include "common/telemetry/otlp_exporter.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace varnex::telemetry {

namespace detail {
struct MetricStorage;
struct ReaderState;
}  // namespace detail

// The SDK's default histogram bucket boundaries.
const std::vector<double>& default_histogram_bounds();

class OtlpMeterProvider : public MeterProvider {
 public:
  // Starts the reader thread "otlp-metrics", which collects and exports every `interval`.
  OtlpMeterProvider(otlp::Resource resource, OtlpHttpExporter exporter, std::chrono::milliseconds interval);
  ~OtlpMeterProvider() override;

  // Meters and instruments of the same name share their data, as the SDK's do: a cache that is emptied and
  // filled again keeps counting where it was.
  std::shared_ptr<Meter> meter(const std::string& name) override;

  // Everything recorded so far, cumulative since the provider was built; metrics without data are left out.
  otlp::ExportMetricsServiceRequest collect() const;

  // Exports a last collection and stops the reader, waiting at most `timeout`. Instruments keep accepting
  // recordings afterwards; nothing exports them.
  Status shutdown(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::MetricStorage> storage_;
  std::shared_ptr<detail::ReaderState> reader_;
  tasks::TaskHandle task_;
};

}  // namespace varnex::telemetry
