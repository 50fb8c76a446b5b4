// The periodic container snapshot: a detailed picture of every container in the engine, written to the log in
// full only when the containers' fingerprint changed since the previous snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/docker/engine_models.h"
#include "common/tasks/tasks.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {

// At most one snapshot loop runs (RuntimeState::claim_snapshot_loop). The hash of the last completed snapshot's
// fingerprint and how many snapshots in a row matched it live in the run state too: they outlive a loop, so a
// restarted loop compares with the last snapshot of the one before.

inline constexpr std::uint64_t kSnapshotIntervalSecs = 60;

struct SnapshotLoopOptions {
  std::chrono::milliseconds first_delay{std::chrono::seconds(30)};
  std::chrono::milliseconds interval{std::chrono::seconds(kSnapshotIntervalSecs)};
  std::chrono::milliseconds list_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds inspect_limit{std::chrono::seconds(5)};
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
};

// SipHash-1-3 with both keys 0.
std::uint64_t siphash13(std::string_view bytes);
// The hash of a fingerprint text: SipHash-1-3 over its bytes followed by the byte 0xFF.
std::uint64_t fingerprint_hash(std::string_view fingerprint);

// One container's report line and fingerprint line (each ending in a line feed); `inspected` is absent when the
// container has no id or its inspection failed.
struct ContainerSnapshotLines {
  std::string report;
  std::string fingerprint;
};
ContainerSnapshotLines container_snapshot_lines(const docker::ContainerSummary& summary,
                                                const std::optional<docker::ContainerInspect>& inspected);

// The report and the fingerprint of a whole listing; `inspections` runs beside `containers`.
struct Snapshot {
  std::string report;
  std::string fingerprint;
};
Snapshot build_snapshot(const std::vector<docker::ContainerSummary>& containers,
                        const std::vector<std::optional<docker::ContainerInspect>>& inspections);

// One snapshot against the engine; every failure is logged and ends the tick.
void container_snapshot_tick(platform::RuntimeState& runtime, const SnapshotLoopOptions& options = {});

// Holds a loop's "running" claim in the run state for the loop's whole life; when dropped it clears the claim
// and then logs its reset line, so that a later start can run the loop again.
class SpawnGuard {
 public:
  SpawnGuard(tasks::FlagGuard flag, const char* target, std::string reset_line)
      : flag_(std::move(flag)), target_(target), reset_line_(std::move(reset_line)) {}
  SpawnGuard(SpawnGuard&& other) noexcept
      : flag_(std::move(other.flag_)), target_(other.target_), reset_line_(std::move(other.reset_line_)) {
    other.flag_.reset();
  }
  SpawnGuard& operator=(SpawnGuard&&) = delete;
  ~SpawnGuard();

 private:
  std::optional<tasks::FlagGuard> flag_;
  const char* target_;
  std::string reset_line_;
};

// The loop's body: first snapshot after `first_delay`, then one after each `interval` pause, until `stop`.
// `flag` holds the run state's snapshot-loop claim; the loop keeps it (as its SnapshotGuard) until it ends.
void run_container_snapshot_loop(std::stop_token stop, tasks::FlagGuard flag,
                                 std::shared_ptr<platform::RuntimeState> runtime,
                                 const SnapshotLoopOptions& options = {});

}  // namespace varnex::desktop::services
