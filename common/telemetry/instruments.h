// The metric instruments of the meter "varnex-desktop" that telemetry events record into: the event and error
// counters and one duration histogram per timed event, taken from the process-wide meter provider.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnex::telemetry {

using AttributeValue = std::variant<std::string, std::int64_t, double, bool>;
struct Attribute {
  std::string key;
  AttributeValue value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};
using Attributes = std::vector<Attribute>;

// Instrument handles. Recording never fails towards the caller.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void add(std::uint64_t value, const Attributes& attributes) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void record(double value, const Attributes& attributes) = 0;
};

class Meter {
 public:
  virtual ~Meter() = default;
  virtual std::shared_ptr<Counter> u64_counter(const std::string& name, const std::string& description) = 0;
  virtual std::shared_ptr<Histogram> f64_histogram(const std::string& name, const std::string& description) = 0;
};

// The process-wide source of meters. The OTLP exporter installs its own; until then the in-process recorder
// below serves.
class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> meter(const std::string& name) = 0;
};

inline constexpr std::string_view kMeterName = "varnex-desktop";

// Installs (or, with null, removes) the process-wide meter provider. Cached instruments belong to the provider
// that made them, so installing empties the caches and the next recording takes new ones.
void set_meter_provider(std::shared_ptr<MeterProvider> provider);
// Null while none is installed.
std::shared_ptr<MeterProvider> meter_provider();

// The cached counters `desktop_event_total` and `desktop_error_total`; without a provider, handles that
// record nothing.
std::shared_ptr<Counter> event_counter();
std::shared_ptr<Counter> error_counter();

// Records a duration in milliseconds into the histogram "desktop_{name}_duration_ms".
void record_duration(const std::string& name, double value_ms, const Attributes& attributes);

namespace detail {
struct InProcessStorage;
}

// Keeps every instrument's data in memory, aggregated per attribute set (in the order the caller gave).
class InProcessMeterProvider : public MeterProvider {
 public:
  struct CounterPoint {
    Attributes attributes;
    std::uint64_t value = 0;
  };
  struct HistogramPoint {
    Attributes attributes;
    std::uint64_t count = 0;
    double sum = 0;
    double min = 0;
    double max = 0;
  };
  struct InstrumentData {
    std::string meter;
    std::string name;
    std::string description;
    bool is_histogram = false;
    std::vector<CounterPoint> counter_points;
    std::vector<HistogramPoint> histogram_points;
  };

  InProcessMeterProvider();
  std::shared_ptr<Meter> meter(const std::string& name) override;

  // Copies of what was recorded so far.
  std::vector<InstrumentData> snapshot() const;
  std::optional<InstrumentData> instrument(std::string_view meter, std::string_view name) const;

 private:
  std::shared_ptr<detail::InProcessStorage> storage_;  // shared with the meters and instruments handed out
};

}  // namespace varnex::telemetry
