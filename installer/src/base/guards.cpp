/*
 * Takes and tests the single-instance guards as named mutexes and runs the self-tests that report
 * on them. Taking and testing walk the same two namespaces with the same ownership check; changing
 * one alone would let the early test and the later acquisition disagree. A guard lasts as long as
 * the caller keeps the SingleInstanceGuard inside the outcome.
 */
#include "installer/src/base/guards.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace varnex::installer {
namespace {

struct Namespace {
  std::string_view label;
  std::string_view prefix;
};
// The order is the preference: acquire_guard settles for Local only after Global gave no answer.
constexpr Namespace kNamespaces[] = {{"Global", "Global\\"}, {"Local", "Local\\"}};

std::string full_name(const Namespace& ns, std::string_view name) { return fmt::format("{}{}", ns.prefix, name); }

}  // namespace

GuardOutcome acquire_guard(std::string_view name) {
  using Outcome = winapi::MutexCreation::Outcome;
  for (const auto& ns : kNamespaces) {
    auto created = winapi::create_named_mutex(full_name(ns, name));
    if (created.outcome == Outcome::Created) {
      GuardOutcome out;
      out.kind = GuardOutcome::Kind::Acquired;
      out.guard = SingleInstanceGuard{std::string(ns.label), std::move(created.mutex)};
      return out;
    }
    // Without a known holder the name cannot be attributed to us, so it is passed over and not
    // reported as a running instance.
    if (created.outcome == Outcome::AlreadyExists && created.holder_uid &&
        winapi::is_own_or_elevated_user(*created.holder_uid))
      return GuardOutcome{GuardOutcome::Kind::AlreadyRunning, std::nullopt};
    // Not created here, or held by someone who is not us: the next namespace.
  }
  // Kept apart from AlreadyRunning so that a caller can go on without a guard, as guard_selftest
  // does with "failopen".
  return GuardOutcome{GuardOutcome::Kind::Unavailable, std::nullopt};
}

GuardOutcome acquire_setup_guard() { return acquire_guard(kSetupGuard); }
GuardOutcome acquire_uninstall_guard() { return acquire_guard(kUninstallGuard); }

bool is_guard_held(std::string_view name) {
  for (const auto& ns : kNamespaces) {
    // Only asks for the holder; creating the mutex here would itself make the guard look taken.
    const auto holder = winapi::named_mutex_holder(full_name(ns, name));
    if (holder && winapi::is_own_or_elevated_user(*holder)) return true;
  }
  return false;
}

bool setup_guard_held() { return is_guard_held(kSetupGuard); }
bool uninstall_guard_held() { return is_guard_held(kUninstallGuard); }

void selftest_emit(std::string_view line) {
  const std::string text = fmt::format("{}\n", line);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once because the owner sleeps next, and a reader must see the line while the guard
  // is still held.
  std::fflush(stdout);
  const char* out = std::getenv("VARNEX_SELFTEST_OUT");
  if (out == nullptr || *out == '\0') return;
  // One write of the whole line to a file opened for appending, so concurrent self-tests never interleave.
  const int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

int guard_selftest(std::string_view name, std::string_view mode_label, std::uint64_t hold_ms) {
  auto outcome = acquire_guard(name);
  switch (outcome.kind) {
    case GuardOutcome::Kind::Acquired:
      selftest_emit(fmt::format("{}: owner ns={}", mode_label, outcome.guard->namespace_label));
      // A request for 3600000 ms is cut to 600000.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(hold_ms, kMaxSelftestHoldMs)));
      outcome.guard.reset();
      return 0;
    case GuardOutcome::Kind::AlreadyRunning:
      selftest_emit(fmt::format("{}: duplicate", mode_label));
      return 10;
    case GuardOutcome::Kind::Unavailable:
      break;
  }
  // Exit code 0 as for an owner, so only the text tells the two apart.
  selftest_emit(fmt::format("{}: failopen", mode_label));
  return 0;
}

int singleton_selftest(std::uint64_t hold_ms) { return guard_selftest(kSetupGuard, "SINGLETON_SELFTEST", hold_ms); }
int launcher_selftest(std::uint64_t hold_ms) { return guard_selftest(kLauncherGuard, "GUARD_SELFTEST", hold_ms); }

}  // namespace varnex::installer
