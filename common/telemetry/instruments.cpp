/*
 * Hands out the counters and histograms that telemetry records into, and supplies a provider that
 * keeps the recorded data in memory. A recording takes its handle from a cache in the shared
 * state; on a miss the handle is made through the installed provider's meter, or a do-nothing
 * handle is cached when that yields none. Installing a provider empties those caches, since a
 * cached handle stays bound to whatever made it. In the in-memory provider, the meters and
 * instruments share one mutex-guarded storage object and address their data in it by meter and
 * instrument name.
 */
#include "common/telemetry/instruments.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace varnex::telemetry {
namespace {

// Cached in place of a real counter when none can be made, so callers can record without a null
// check.
class NoopCounter : public Counter {
 public:
  void add(std::uint64_t, const Attributes&) override {}
};

class NoopHistogram : public Histogram {
 public:
  void record(double, const Attributes&) override {}
};

// The provider, each counter slot and the histogram map have separate locks, so a counter look-up
// does not wait for a histogram being created.
struct InstrumentState {
  std::shared_mutex provider_mutex;
  std::shared_ptr<MeterProvider> provider;

  std::shared_mutex event_counter_mutex;
  std::shared_ptr<Counter> event_counter;
  std::shared_mutex error_counter_mutex;
  std::shared_ptr<Counter> error_counter;

  std::mutex histograms_mutex;
  std::unordered_map<std::string, std::shared_ptr<Histogram>> histograms;
};

InstrumentState& state() {
  static InstrumentState* s = new InstrumentState();  // never destroyed: threads may record during exit
  return *s;
}

// Null means no provider is installed or the provider returned no meter; callers then fall back to
// a no-op instrument.
std::shared_ptr<Meter> program_meter() {
  auto provider = meter_provider();
  if (!provider) return nullptr;
  return provider->meter(std::string(kMeterName));
}

// Read-locked look-up first; a handle created meanwhile by another caller wins over ours.
std::shared_ptr<Counter> cached_counter(std::shared_mutex& mutex, std::shared_ptr<Counter>& slot, const char* name,
                                        const char* description) {
  {
    std::shared_lock lock(mutex);
    if (slot) return slot;
  }
  // Creation runs without the slot's lock, so two threads may both get here; the second check of
  // the slot below settles which handle is kept.
  std::shared_ptr<Counter> created;
  if (auto meter = program_meter()) created = meter->u64_counter(name, description);
  // The no-op is cached like a real counter, so later calls return at the first check until
  // set_meter_provider empties the slot.
  if (!created) created = std::make_shared<NoopCounter>();
  std::unique_lock lock(mutex);
  if (!slot) slot = std::move(created);
  return slot;
}

}  // namespace

void set_meter_provider(std::shared_ptr<MeterProvider> provider) {
  auto& s = state();
  {
    // The provider is swapped before the caches are emptied, so a look-up that finds an empty
    // cache afterwards meets the new one. Each lock is released before the next is taken;
    // record_duration holds the histogram lock while it takes the provider lock, and holding both
    // here in the other order could deadlock.
    std::unique_lock lock(s.provider_mutex);
    s.provider = std::move(provider);
  }
  {
    std::unique_lock lock(s.event_counter_mutex);
    s.event_counter.reset();
  }
  {
    std::unique_lock lock(s.error_counter_mutex);
    s.error_counter.reset();
  }
  std::lock_guard lock(s.histograms_mutex);
  s.histograms.clear();
}

std::shared_ptr<MeterProvider> meter_provider() {
  // The pointer is copied under the lock, so the caller's provider stays alive even if another
  // thread replaces it.
  std::shared_lock lock(state().provider_mutex);
  return state().provider;
}

std::shared_ptr<Counter> event_counter() {
  auto& s = state();
  return cached_counter(s.event_counter_mutex, s.event_counter, "desktop_event_total",
                        "Counts application events of the desktop back end (native window framework)");
}

std::shared_ptr<Counter> error_counter() {
  auto& s = state();
  return cached_counter(s.error_counter_mutex, s.error_counter, "desktop_error_total",
                        "Counts classified errors of the desktop back end (native window framework)");
}

void record_duration(const std::string& name, double value_ms, const Attributes& attributes) {
  auto& s = state();
  std::shared_ptr<Histogram> histogram;
  {
    // Held only for the look-up or creation, not while recording.
    std::lock_guard lock(s.histograms_mutex);
    // The map is keyed by the bare name, while the instrument gets the full one: "sync" is stored
    // as "sync" and created as "desktop_sync_duration_ms".
    auto it = s.histograms.find(name);
    if (it == s.histograms.end()) {
      std::shared_ptr<Histogram> created;
      if (auto meter = program_meter())
        created = meter->f64_histogram(fmt::format("desktop_{}_duration_ms", name),
                                       fmt::format("Duration of `{}` in milliseconds", name));
      if (!created) created = std::make_shared<NoopHistogram>();
      // The lock has been held since the failed look-up, so this always inserts and each name gets
      // one histogram per cache lifetime.
      it = s.histograms.emplace(name, std::move(created)).first;
    }
    histogram = it->second;
  }
  histogram->record(value_ms, attributes);
}

// ---- in-process recorder ----

namespace detail {

struct InProcessStorage {
  using Key = std::pair<std::string, std::string>;  // meter, instrument
  std::mutex mutex;
  std::map<Key, InProcessMeterProvider::InstrumentData> instruments;

  // Same meter and name give the same instrument, as an SDK does; the first description stays.
  void declare(const Key& key, const std::string& description, bool is_histogram) {
    // A repeated declaration returns before touching the entry, so points already recorded survive
    // when an instrument is requested again.
    std::lock_guard lock(mutex);
    if (instruments.count(key)) return;
    InProcessMeterProvider::InstrumentData data;
    data.meter = key.first;
    data.name = key.second;
    data.description = description;
    data.is_histogram = is_histogram;
    instruments.emplace(key, std::move(data));
  }
};

}  // namespace detail

namespace {

using detail::InProcessStorage;

// Finds the point with equal attributes or appends a zeroed one. Order counts: {a, b} and {b, a}
// are two points. The reference is valid only until the vector next grows, so callers use it while
// holding the storage lock.
template <typename Point>
Point& point_for(std::vector<Point>& points, const Attributes& attributes) {
  auto it = std::find_if(points.begin(), points.end(), [&](const Point& p) { return p.attributes == attributes; });
  if (it != points.end()) return *it;
  points.push_back(Point{attributes});
  return points.back();
}

class RecordingCounter : public Counter {
 public:
  RecordingCounter(std::shared_ptr<InProcessStorage> storage, InProcessStorage::Key key)
      : storage_(std::move(storage)), key_(std::move(key)) {}
  void add(std::uint64_t value, const Attributes& attributes) override {
    std::lock_guard lock(storage_->mutex);
    // The meter declares the key before it makes the instrument and nothing erases entries, so
    // at() finds it.
    auto& data = storage_->instruments.at(key_);
    point_for(data.counter_points, attributes).value += value;
  }

 private:
  std::shared_ptr<InProcessStorage> storage_;
  InProcessStorage::Key key_;
};

class RecordingHistogram : public Histogram {
 public:
  RecordingHistogram(std::shared_ptr<InProcessStorage> storage, InProcessStorage::Key key)
      : storage_(std::move(storage)), key_(std::move(key)) {}
  void record(double value, const Attributes& attributes) override {
    std::lock_guard lock(storage_->mutex);
    auto& data = storage_->instruments.at(key_);
    auto& p = point_for(data.histogram_points, attributes);
    // The first value must set both bounds, or the initial 0 would remain the minimum of positive
    // values. The count is therefore tested before it is raised: 5 then 2 gives min 2, max 5,
    // count 2, sum 7.
    p.min = p.count == 0 ? value : std::min(p.min, value);
    p.max = p.count == 0 ? value : std::max(p.max, value);
    p.count += 1;
    p.sum += value;
  }

 private:
  std::shared_ptr<InProcessStorage> storage_;
  InProcessStorage::Key key_;
};

class RecordingMeter : public Meter {
 public:
  RecordingMeter(std::shared_ptr<InProcessStorage> storage, std::string name)
      : storage_(std::move(storage)), name_(std::move(name)) {}
  std::shared_ptr<Counter> u64_counter(const std::string& name, const std::string& description) override {
    InProcessStorage::Key key{name_, name};
    // Declaring comes first because the key is moved into the counter next. It also makes the
    // instrument visible in snapshots, with no points, before anything is recorded.
    storage_->declare(key, description, false);
    return std::make_shared<RecordingCounter>(storage_, std::move(key));
  }
  std::shared_ptr<Histogram> f64_histogram(const std::string& name, const std::string& description) override {
    InProcessStorage::Key key{name_, name};
    storage_->declare(key, description, true);
    return std::make_shared<RecordingHistogram>(storage_, std::move(key));
  }

 private:
  std::shared_ptr<InProcessStorage> storage_;
  std::string name_;
};

}  // namespace

InProcessMeterProvider::InProcessMeterProvider() : storage_(std::make_shared<InProcessStorage>()) {}

std::shared_ptr<Meter> InProcessMeterProvider::meter(const std::string& name) {
  return std::make_shared<RecordingMeter>(storage_, name);
}

std::vector<InProcessMeterProvider::InstrumentData> InProcessMeterProvider::snapshot() const {
  std::lock_guard lock(storage_->mutex);
  std::vector<InstrumentData> out;
  // The map is ordered, so the result is sorted by meter name, then instrument name.
  for (auto& [key, data] : storage_->instruments) out.push_back(data);
  return out;
}

std::optional<InProcessMeterProvider::InstrumentData> InProcessMeterProvider::instrument(std::string_view meter,
                                                                                        std::string_view name) const {
  std::lock_guard lock(storage_->mutex);
  auto it = storage_->instruments.find(InProcessStorage::Key(meter, name));
  if (it == storage_->instruments.end()) return std::nullopt;
  return it->second;
}

}  // namespace varnex::telemetry
