/*
 * Keeps running totals for counters and histograms in memory and exports a snapshot of them at a
 * fixed interval. A provider hands out meters and these hand out instruments, all sharing one
 * `MetricStorage` under one mutex. A thread started by the provider copies that storage into a
 * request, then encodes and sends it without holding the lock. Shutdown wakes the thread for one
 * last export.
 */
#include "common/telemetry/otlp_metrics.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

namespace varnex::telemetry {

namespace detail {

// One counter or histogram with a separate point for each distinct attribute set it was used with.
// Points are added but not removed, so attributes with many different values make it grow for as
// long as the storage lives.
struct InstrumentData {
  std::string scope;
  std::string name;
  std::string description;
  bool is_histogram = false;

  struct Point {
    otlp::KeyValues attributes;
    std::uint64_t total = 0;  // counter
    std::uint64_t count = 0;  // histogram from here on
    double sum = 0;
    double min = 0;
    double max = 0;
    // Stays empty for a counter; a histogram has one bucket more than there are bounds, the last
    // for values above the highest.
    std::vector<std::uint64_t> buckets;
  };
  std::vector<Point> points;
  // Holds positions rather than pointers, because `points` may move its elements as it grows.
  std::map<std::string, std::size_t> index;  // encoded attribute set -> position in points
};

// `mutex` guards the instrument list and all points within it. `resource` and `start_unix_nano`
// are set before the export thread starts.
struct MetricStorage {
  std::mutex mutex;
  otlp::Resource resource;
  std::uint64_t start_unix_nano = 0;
  std::vector<std::unique_ptr<InstrumentData>> instruments;  // in creation order; addresses stay put

  // Finds or creates an instrument, so asking twice for the same scope, name and kind continues
  // the same totals, and the first description stays. A counter and a histogram may share a name,
  // as the kind is part of the match. The pointer remains valid as long as the storage does.
  InstrumentData* instrument(const std::string& scope, const std::string& name, const std::string& description,
                             bool is_histogram) {
    std::lock_guard lock(mutex);
    for (auto& i : instruments)
      if (i->scope == scope && i->name == name && i->is_histogram == is_histogram) return i.get();
    auto data = std::make_unique<InstrumentData>();
    data->scope = scope;
    data->name = name;
    data->description = description;
    data->is_histogram = is_histogram;
    instruments.push_back(std::move(data));
    return instruments.back().get();
  }
};

// Has its own mutex, so waiting for the next export does not hold up threads that record values.
struct ReaderState {
  std::mutex mutex;
  std::condition_variable wake;
  bool shutting_down = false;
};

}  // namespace detail

namespace {

using detail::InstrumentData;
using detail::MetricStorage;

otlp::AnyValue any_value(const AttributeValue& v) {
  return std::visit([](const auto& x) { return otlp::AnyValue{x}; }, v);
}

// An attribute set is a set: order does not matter and a repeated key keeps its last value.
otlp::KeyValues attribute_set(const Attributes& attributes) {
  // For example, b=1, a=2, b=3 becomes a=2, b=3. The sort makes equal sets encode to the same
  // bytes, which `point_for` relies on for its key.
  otlp::KeyValues out;
  for (const auto& a : attributes) {
    auto it = std::find_if(out.begin(), out.end(), [&](const otlp::KeyValue& kv) { return kv.key == a.key; });
    if (it != out.end())
      it->value = any_value(a.value);
    else
      out.push_back(otlp::KeyValue{a.key, any_value(a.value)});
  }
  std::sort(out.begin(), out.end(), [](const otlp::KeyValue& x, const otlp::KeyValue& y) { return x.key < y.key; });
  return out;
}

// Finds the point for an attribute set, adding it on first use. The caller must hold the storage
// mutex, and the reference is good only until another point is added to this instrument.
InstrumentData::Point& point_for(InstrumentData& data, const Attributes& attributes) {
  auto set = attribute_set(attributes);
  std::string key;
  for (const auto& kv : set) key += otlp::encode(kv);
  // The current size is the position a new point will take. For a known key `emplace` changes
  // nothing and yields the stored position.
  auto [it, inserted] = data.index.emplace(std::move(key), data.points.size());
  if (inserted) {
    data.points.emplace_back();
    data.points.back().attributes = std::move(set);
    if (data.is_histogram) data.points.back().buckets.assign(default_histogram_bounds().size() + 1, 0);
  }
  return data.points[it->second];
}

class OtlpCounter : public Counter {
 public:
  // Sharing ownership of the storage keeps `data_` valid even when the counter outlives its
  // provider; values added after that are simply no longer exported.
  OtlpCounter(std::shared_ptr<MetricStorage> storage, InstrumentData* data)
      : storage_(std::move(storage)), data_(data) {}
  void add(std::uint64_t value, const Attributes& attributes) override {
    std::lock_guard lock(storage_->mutex);
    point_for(*data_, attributes).total += value;
  }

 private:
  std::shared_ptr<MetricStorage> storage_;
  InstrumentData* data_;
};

class OtlpHistogram : public Histogram {
 public:
  OtlpHistogram(std::shared_ptr<MetricStorage> storage, InstrumentData* data)
      : storage_(std::move(storage)), data_(data) {}
  void record(double value, const Attributes& attributes) override {
    // `lower_bound` finds the first bound not below the value: 5 lands in bucket 1, 7 in bucket 2,
    // and 20000 in bucket 15, past the last bound.
    const auto& bounds = default_histogram_bounds();
    // Buckets are upper-inclusive: (bounds[i-1], bounds[i]].
    const std::size_t bucket = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
    std::lock_guard lock(storage_->mutex);
    auto& p = point_for(*data_, attributes);
    // The first value must replace the initial zeros, or a minimum of 40 would show as 0. Both
    // tests therefore come before `count` is raised.
    p.min = p.count == 0 ? value : std::min(p.min, value);
    p.max = p.count == 0 ? value : std::max(p.max, value);
    p.count += 1;
    p.sum += value;
    p.buckets[bucket] += 1;
  }

 private:
  std::shared_ptr<MetricStorage> storage_;
  InstrumentData* data_;
};

class OtlpMeter : public Meter {
 public:
  OtlpMeter(std::shared_ptr<MetricStorage> storage, std::string scope)
      : storage_(std::move(storage)), scope_(std::move(scope)) {}
  std::shared_ptr<Counter> u64_counter(const std::string& name, const std::string& description) override {
    return std::make_shared<OtlpCounter>(storage_, storage_->instrument(scope_, name, description, false));
  }
  std::shared_ptr<Histogram> f64_histogram(const std::string& name, const std::string& description) override {
    return std::make_shared<OtlpHistogram>(storage_, storage_->instrument(scope_, name, description, true));
  }

 private:
  std::shared_ptr<MetricStorage> storage_;
  std::string scope_;
};

otlp::ExportMetricsServiceRequest collect_from(MetricStorage& storage) {
  const std::uint64_t now = now_unix_nano();
  otlp::ResourceMetrics rm;
  // Held while the snapshot is copied, so each point's count, sum and buckets agree. Recording
  // waits for the copy, but not for encoding or the network.
  std::lock_guard lock(storage.mutex);
  rm.resource = storage.resource;
  for (const auto& data : storage.instruments) {
    // An instrument that was created but never used has no points and is left out.
    if (data->points.empty()) continue;
    auto scope = std::find_if(rm.scope_metrics.begin(), rm.scope_metrics.end(),
                              [&](const otlp::ScopeMetrics& s) { return s.scope.name == data->scope; });
    if (scope == rm.scope_metrics.end()) {
      rm.scope_metrics.emplace_back();
      rm.scope_metrics.back().scope.name = data->scope;
      scope = std::prev(rm.scope_metrics.end());
    }
    otlp::Metric metric;
    metric.name = data->name;
    metric.description = data->description;
    if (data->is_histogram) {
      otlp::Histogram h;
      // Nothing is reset after a collection, so every point covers the time since the provider was
      // built. A counter given 3 and later 2 exports 3, then 5, and a lost export is made good by
      // the next.
      h.aggregation_temporality = otlp::AggregationTemporality::Cumulative;
      for (const auto& p : data->points) {
        otlp::HistogramDataPoint dp;
        dp.attributes = p.attributes;
        dp.start_time_unix_nano = storage.start_unix_nano;
        dp.time_unix_nano = now;
        dp.count = p.count;
        dp.sum = p.sum;
        dp.bucket_counts = p.buckets;
        dp.explicit_bounds = default_histogram_bounds();
        dp.min = p.min;
        dp.max = p.max;
        h.data_points.push_back(std::move(dp));
      }
      metric.data = std::move(h);
    } else {
      otlp::Sum s;
      s.aggregation_temporality = otlp::AggregationTemporality::Cumulative;
      s.is_monotonic = true;
      for (const auto& p : data->points) {
        otlp::NumberDataPoint dp;
        dp.attributes = p.attributes;
        dp.start_time_unix_nano = storage.start_unix_nano;
        dp.time_unix_nano = now;
        dp.value = static_cast<std::int64_t>(p.total);
        s.data_points.push_back(std::move(dp));
      }
      metric.data = std::move(s);
    }
    scope->metrics.push_back(std::move(metric));
  }
  otlp::ExportMetricsServiceRequest request;
  // With nothing recorded the request stays empty, which `export_collection` takes as a reason not
  // to contact the collector.
  if (!rm.scope_metrics.empty()) request.resource_metrics.push_back(std::move(rm));
  return request;
}

void export_collection(MetricStorage& storage, const OtlpHttpExporter& exporter, std::stop_token stop) {
  auto request = collect_from(storage);
  if (request.resource_metrics.empty()) return;
  exporter.send(otlp::encode(request), std::move(stop), OtlpHttpExporter::kRequestTimeout);
}

}  // namespace

const std::vector<double>& default_histogram_bounds() {
  // Must stay in ascending order for the binary search in `record`. These 15 bounds make 16
  // buckets, and points are sized from this list.
  static const std::vector<double> bounds{0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

OtlpMeterProvider::OtlpMeterProvider(otlp::Resource resource, OtlpHttpExporter exporter,
                                     std::chrono::milliseconds interval)
    : storage_(std::make_shared<MetricStorage>()), reader_(std::make_shared<detail::ReaderState>()) {
  storage_->resource = std::move(resource);
  storage_->start_unix_nano = now_unix_nano();
  // The thread captures the shared states and not `this`, so it can finish its last export after
  // the provider is gone.
  task_ = tasks::spawn("otlp-metrics", [storage = storage_, reader = reader_, exporter = std::move(exporter),
                                        interval](std::stop_token stop) {
    std::unique_lock lock(reader->mutex);
    for (;;) {
      reader->wake.wait_for(lock, interval, [&] { return reader->shutting_down; });
      // Read before the export, so a shutdown requested during one still gets a final round:
      // `last` is false, the loop repeats, the wait returns at once and the newest values go out.
      const bool last = reader->shutting_down;
      // Released for the export so that `shutdown` and the destructor can set the flag without
      // waiting for the network.
      lock.unlock();
      export_collection(*storage, exporter, stop);
      lock.lock();
      if (last || stop.stop_requested()) return;
    }
  });
}

// Asks for the final export without waiting for it here; after an earlier `shutdown` this changes
// nothing.
OtlpMeterProvider::~OtlpMeterProvider() {
  std::lock_guard lock(reader_->mutex);
  reader_->shutting_down = true;
  reader_->wake.notify_one();
}

// Each call makes a new meter, but meters of the same name reach the same instruments through the
// storage.
std::shared_ptr<Meter> OtlpMeterProvider::meter(const std::string& name) {
  return std::make_shared<OtlpMeter>(storage_, name);
}

otlp::ExportMetricsServiceRequest OtlpMeterProvider::collect() const { return collect_from(*storage_); }

Status OtlpMeterProvider::shutdown(std::chrono::milliseconds timeout) {
  {
    // The lock ends with this block, before the wait below: the thread needs the same mutex to see
    // the flag and to finish.
    std::lock_guard lock(reader_->mutex);
    if (reader_->shutting_down) return err("already shut down");
    reader_->shutting_down = true;
    reader_->wake.notify_one();
  }
  if (task_.wait_for(timeout)) return {};
  // Past the time limit the stop request reaches the export in flight through its token, and the
  // loop ends after that export returns.
  task_.request_stop();
  return err("shutdown timed out after " + std::to_string(timeout.count()) + "ms");
}

}  // namespace varnex::telemetry
