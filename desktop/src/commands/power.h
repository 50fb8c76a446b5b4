// The power commands: pages hold the computer awake around their own long work (`keep_awake_acquire`,
// `keep_awake_release`), read the state of the keep-awake machinery (`keep_awake_diagnostic`) and the cached
// power context (`power_context`). A page cannot hold a guard, so the program keeps the guards on the page's
// behalf under text handles, per window, and lets them go when the window's page goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/power/context.h"
#include "desktop/src/power/types.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::commands {

inline constexpr const char* kPowerCommandsLogTarget = "varnex_desktop_lib::commands::power";
// A page's texts reach logind and the log; they are kept short and free of control characters.
inline constexpr std::size_t kReasonKindMaxBytes = 128;
inline constexpr std::size_t kKeepAwakeDetailMaxBytes = 256;
// A handle is a UUID text, or an older build's "noop-" and a UUID; anything much longer is no handle.
inline constexpr std::size_t kKeepAwakeHandleMaxBytes = 64;
// Handles one window's pages may hold at a time.
inline constexpr std::size_t kFrontendHandlesPerWindow = 16;

// "chat", "chat_run" and the chat run's text → ChatRun; "image_pull" and its text → ImagePull; "auto_update" and
// its text → AutoUpdate; anything else (case-sensitive) → Foreground.
power::AcquireReason parse_keep_awake_reason(std::string_view reason_kind);

// Empty when the page's text may go on; else why not.
std::optional<std::string> page_text_problem(std::string_view text, std::size_t max_bytes);

struct PowerDiagnostic {
  bool is_degraded = false;
  bool is_disabled = false;
  std::uint64_t actor_in_flight_count = 0;
  std::uint64_t frontend_handle_map_size = 0;
};
void to_json(nlohmann::ordered_json& j, const PowerDiagnostic& d);

// The guards the program holds for pages, under their handles, with the window each belongs to.
class FrontendHandles {
 public:
  // False (and the guard goes, releasing it) when the window already holds the limit.
  bool insert(const std::string& handle, const std::string& window, power::PowerGuard guard, std::size_t& size_after);
  // The guard under `handle`, taken out of the map; none when there is none.
  std::optional<power::PowerGuard> take(const std::string& handle, std::size_t& size_after);
  std::size_t size() const;
  std::size_t held_by(const std::string& window) const;
  // Lets every guard of the window go; the number let go.
  std::size_t release_window(const std::string& window);

 private:
  struct Entry {
    std::string window;
    power::PowerGuard guard;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

// The application's map, which the commands use: a page's handles belong to its own application.
FrontendHandles& frontend_handles(const utils::AppHandle& app);

// Command bodies.
Result<std::string> keep_awake_acquire(const utils::AppHandle& app, const std::string& window, const std::string& reason_kind,
                                       const std::optional<std::string>& detail, FrontendHandles& handles);
Status keep_awake_release(const std::string& handle, FrontendHandles& handles);
Result<PowerDiagnostic> keep_awake_diagnostic(const utils::AppHandle& app, FrontendHandles& handles);
power::PowerContext power_context();

// The window's page was replaced, its web process ended or the window closed: its keep-awake handles go.
void release_window_keep_awake(const utils::AppHandle& app, const std::string& window);

std::vector<CommandRow> power_rows();

}  // namespace varnex::desktop::commands
