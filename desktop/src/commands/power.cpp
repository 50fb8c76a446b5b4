/*
 * Runs the keep-awake and power-context commands that pages call. power_rows binds each command's
 * arguments to checks and a body. Acquire asks the actor for a guard, stores it in the
 * application's FrontendHandles under a fresh UUID and answers that UUID; release takes the guard
 * out again and drops it. Calls may overlap, so the map's methods lock its mutex, and a guard that
 * leaves the map is dropped only once the lock is gone. The actor handle must be in the app state
 * before an acquire or a diagnostic can succeed.
 */
#include "desktop/src/commands/power.h"

#include <fmt/format.h>

#include <utility>

#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/uuid.h"
#include "desktop/src/commands/command_call.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;

// A control character: C0, DEL or C1.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII letters as
    // negative numbers, below 0x20, and refuse them.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      // "a", U+0085, "b" is 61 C2 85 62, so the 85 after C2 is refused; "Ä" is C3 84 and passes,
      // because 84 after another lead byte is part of an ordinary letter.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Builds the reader for a text argument: the JSON value must be a string, then pass
// page_text_problem. Either failure answers the call before the command body runs. The limit is
// captured by value because the returned function outlives this call.
json::ReadFn<std::string> page_text(std::size_t max_bytes) {
  return [max_bytes](const nlohmann::json& v) -> Result<std::string> {
    auto s = json::read_string(v);
    if (!s) return s;
    if (auto problem = page_text_problem(*s, max_bytes)) return err(*problem);
    return s;
  };
}

}  // namespace

power::AcquireReason parse_keep_awake_reason(std::string_view kind) {
  using power::AcquireReason;
  // The reason's own text is accepted beside the short kinds and comes from acquire_reason_text,
  // so a change of wording there needs no change here.
  if (kind == "chat" || kind == "chat_run" || kind == power::acquire_reason_text(AcquireReason::ChatRun))
    return AcquireReason::ChatRun;
  if (kind == "image_pull" || kind == power::acquire_reason_text(AcquireReason::ImagePull))
    return AcquireReason::ImagePull;
  if (kind == "auto_update" || kind == power::acquire_reason_text(AcquireReason::AutoUpdate))
    return AcquireReason::AutoUpdate;
  // An unknown or empty kind is no error: the acquire goes on as Foreground, and the log line's
  // reason_kind still shows what the page sent.
  return AcquireReason::Foreground;
}

// The first problem found is the answer, and the length is tested first so that an over-long text
// is not scanned. The limit counts bytes, not characters: "Ä" uses two. A text of exactly
// max_bytes passes.
std::optional<std::string> page_text_problem(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return fmt::format("longer than {} bytes", max_bytes);
  if (!text::is_valid_utf8(text)) return std::string("not valid UTF-8");
  // Comes after the UTF-8 check because the C2 test reads byte pairs as characters, which holds
  // only in well-formed text.
  if (has_control_character(text)) return std::string("holds a control character");
  return std::nullopt;
}

// Found by nlohmann through argument-dependent lookup. ordered_json keeps insertion order, so the
// order of the assignments is the order of the keys in the answer.
void to_json(nlohmann::ordered_json& j, const PowerDiagnostic& d) {
  j = nlohmann::ordered_json::object();
  j["is_degraded"] = d.is_degraded;
  j["is_disabled"] = d.is_disabled;
  j["actor_in_flight_count"] = d.actor_in_flight_count;
  j["frontend_handle_map_size"] = d.frontend_handle_map_size;
}

// ---- FrontendHandles ----------------------------------------------------------------------------------------

bool FrontendHandles::insert(const std::string& handle, const std::string& window, power::PowerGuard guard,
                             std::size_t& size_after) {
  // Declared outside the locked block so that it is destroyed after the lock, on the early return
  // too. Whichever guard has to go, the refused one or the one replaced, is then released with the
  // mutex free.
  std::optional<power::PowerGuard> replaced;
  {
    std::lock_guard lock(mutex_);
    std::size_t held = 0;
    // An entry under the same handle is left out, since it would be replaced and not added. A
    // window with 16 entries can therefore insert again under one of its own handles: held is 15.
    for (const auto& [h, e] : entries_) held += e.window == window && h != handle;
    if (held >= kFrontendHandlesPerWindow) {
      size_after = entries_.size();
      replaced.emplace(std::move(guard));  // goes after the lock, releasing its assertion
    } else {
      auto it = entries_.find(handle);
      if (it != entries_.end()) {
        replaced.emplace(std::move(it->second.guard));
        // The whole entry is replaced, so a reused handle also passes to the new window and counts
        // against that window's limit from then on.
        it->second = Entry{window, std::move(guard)};
      } else {
        entries_.emplace(handle, Entry{window, std::move(guard)});
      }
      // Read under the same lock as the change, so the number the caller logs belongs to this
      // insert even when other calls run at once.
      size_after = entries_.size();
      return true;
    }
  }
  return false;
}

// Finding and erasing are one locked step: of two releases racing for one handle, one gets the
// guard and the other nullopt. The guard is moved out, so the caller decides when it is dropped.
std::optional<power::PowerGuard> FrontendHandles::take(const std::string& handle, std::size_t& size_after) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) {
    size_after = entries_.size();
    return std::nullopt;
  }
  std::optional<power::PowerGuard> guard(std::move(it->second.guard));
  entries_.erase(it);
  size_after = entries_.size();
  return guard;
}

std::size_t FrontendHandles::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Adds each comparison as 0 or 1. The count may be outdated once the lock is gone, so it cannot
// stand in for the check inside insert.
std::size_t FrontendHandles::held_by(const std::string& window) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [h, e] : entries_) n += e.window == window;
  return n;
}

// Moves the window's guards into a vector under one lock; the vector's end releases them after its
// size has been read. A window without handles gives 0.
std::size_t FrontendHandles::release_window(const std::string& window) {
  std::vector<power::PowerGuard> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.window == window) {
        gone.push_back(std::move(it->second.guard));
        // erase hands back the next position; incrementing an iterator to the erased entry would
        // be undefined.
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Dropped outside the lock: each drop only posts a release to the actor.
  return gone.size();
}

// The map is made on first use, so a release or a page's going works before any acquire. The
// reference owns nothing: the app state must outlive its use.
FrontendHandles& frontend_handles(const AppHandle& app) { return *app.state().get_or_create<FrontendHandles>(); }

// ---- command bodies -----------------------------------------------------------------------------------------

Result<std::string> keep_awake_acquire(const AppHandle& app, const std::string& window, const std::string& reason_kind,
                                       const std::optional<std::string>& detail, FrontendHandles& handles) {
  const power::AcquireReason reason = parse_keep_awake_reason(reason_kind);
  const std::string_view reason_text = power::acquire_reason_text(reason);
  auto actor = power::power_actor_handle(app);
  if (!actor) return err(std::string("PowerActorHandle missing from app state (start-up did not register it)"));
  const std::string limit_text =
      fmt::format("this window holds {} keep-awake handles already; release one first", kFrontendHandlesPerWindow);
  // Refuses before the actor is asked, so a full window costs no assertion. Two acquires at once
  // may both see 15 here and pass; insert counts again under its lock and turns the second away.
  if (handles.held_by(window) >= kFrontendHandlesPerWindow) {
    VLOG_WARN(kPowerCommandsLogTarget,
              "[keep_awake_acquire] result=refused reason={} reason_kind={} window={} (per-window limit {})",
              reason_text, text::debug_text(reason_kind), window, kFrontendHandlesPerWindow);
    return err(limit_text);
  }
  auto guard = actor->acquire(reason, detail);
  if (!guard) {
    // The page learns that nothing is held, so it does not count on the computer staying awake.
    VLOG_WARN(kPowerCommandsLogTarget,
              "[keep_awake_acquire] result=fail reason={} reason_kind={} err={} (no underlying assertion)", reason_text,
              text::debug_text(reason_kind), power::acquire_error_text(guard.error()));
    return err(fmt::format("keep-awake not held: {}", power::acquire_error_text(guard.error())));
  }
  // Read now because the guard is moved into the map below, and the local one must not be used
  // after that.
  const std::uint64_t internal = guard->handle();
  const std::string handle = text::new_uuid_v4();
  std::size_t size = 0;
  // On refusal insert has already dropped the new guard, so nothing stays held, and the page gets
  // the same text as from the earlier check.
  if (!handles.insert(handle, window, std::move(guard).value(), size)) return err(limit_text);
  VLOG_INFO(kPowerCommandsLogTarget,
            "[keep_awake_acquire] result=ok frontend_handle={} internal_handle={} reason={} reason_kind={} detail={} "
            "frontend_map_size={}",
            handle, internal, reason_text, text::debug_text(reason_kind), text::debug_optional_text(detail), size);
  return handle;
}

// Each path answers success, so a page may release twice, or after release_window has already
// taken its handles, without handling an error.
Status keep_awake_release(const std::string& handle, FrontendHandles& handles) {
  // No handle the program gives out begins so; pages of older builds still pass these back.
  if (handle.rfind("noop-", 0) == 0) {
    VLOG_DEBUG(kPowerCommandsLogTarget,
               "[keep_awake_release] result=sentinel handle={} (no-op; original acquire failed)", handle);
    return {};
  }
  std::size_t size = 0;
  auto guard = handles.take(handle, size);
  if (!guard) {
    VLOG_DEBUG(kPowerCommandsLogTarget,
               "[keep_awake_release] result=unknown handle={} frontend_map_size={} (double release or already "
               "shut down)",
               handle, size);
    return {};
  }
  VLOG_INFO(kPowerCommandsLogTarget, "[keep_awake_release] result=ok handle={} frontend_map_size_after={}", handle,
            size);
  // This drop is the actual release; take has already let go of the map's lock.
  guard.reset();
  return {};
}

Result<PowerDiagnostic> keep_awake_diagnostic(const AppHandle& app, FrontendHandles& handles) {
  auto actor = power::power_actor_handle(app);
  if (!actor) return err(std::string("PowerActorHandle missing from app state"));
  PowerDiagnostic d;
  d.actor_in_flight_count = actor->snapshot().size();
  // The actor and the map are read one after the other without a common lock, so a command running
  // in between can make the two counts differ for a moment.
  d.frontend_handle_map_size = handles.size();
  d.is_degraded = actor->is_degraded();
  d.is_disabled = actor->is_disabled();
  return d;
}

// Needs neither the application nor the actor, so it also answers when no actor is registered.
power::PowerContext power_context() {
  const auto c = power::current_power_context();
  VLOG_DEBUG(kPowerCommandsLogTarget,
             "[power.context.read] on_ac={} lpm={} idle_sleep_secs={} platform={} probed_at_unix_ms={}",
             text::optional_form(c.on_ac_power), text::optional_form(c.low_power_mode),
             text::optional_form(c.idle_sleep_timeout_secs), c.platform, c.probed_at_unix_ms);
  return c;
}

void release_window_keep_awake(const AppHandle& app, const std::string& window) {
  FrontendHandles& handles = frontend_handles(app);
  // A window that held nothing leaves no log line. The size logged is read under a later lock and
  // may include changes made for other windows.
  if (const std::size_t n = handles.release_window(window))
    VLOG_INFO(kPowerCommandsLogTarget,
              "[keep_awake_release] result=page_gone window={} released={} frontend_map_size_after={}", window, n,
              handles.size());
}

std::vector<CommandRow> power_rows() {
  std::vector<CommandRow> rows;
  // The order in args is the order of the lambda's parameters, and the numbers in show and present
  // count along it: 0 is reasonKind, 1 is detail. Adding or moving an argument means changing all
  // three. The window label comes from the call, not from an argument the page fills in.
  rows.push_back(command(
      {"keep_awake_acquire", Form::Async, kPowerCommandsLogTarget},
      args(arg::required<std::string>("reasonKind", ArgKind::Text, page_text(kReasonKindMaxBytes)),
           arg::optional<std::string>("detail", ArgKind::OptText, page_text(kKeepAwakeDetailMaxBytes)), arg::app(),
           arg::window()),
      logs(show<0>("reason_kind"), present<1>("has_detail")),
      [](std::string reason_kind, std::optional<std::string> detail, AppHandle app,
         CallingWindow window) -> Result<std::string> {
        return keep_awake_acquire(app, window.label, reason_kind, detail, frontend_handles(app));
      }));
  rows.push_back(command({"keep_awake_release", Form::Async, kPowerCommandsLogTarget},
                         args(arg::required<std::string>("handle", ArgKind::Text, page_text(kKeepAwakeHandleMaxBytes)),
                              arg::app()),
                         logs(show<0>("handle")), [](std::string handle, AppHandle app) -> Status {
                           return keep_awake_release(handle, frontend_handles(app));
                         }));
  rows.push_back(command({"keep_awake_diagnostic", Form::Async, kPowerCommandsLogTarget}, args(arg::app()), logs(),
                         [](AppHandle app) -> Result<PowerDiagnostic> {
                           return keep_awake_diagnostic(app, frontend_handles(app));
                         }));
  rows.push_back(command({"power_context", Form::Sync, kPowerCommandsLogTarget}, args(), logs(),
                         []() -> Result<power::PowerContext> { return power_context(); }));
  return rows;
}

}  // namespace varnex::desktop::commands
