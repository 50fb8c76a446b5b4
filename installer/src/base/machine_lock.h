// Locks that only the administrators can take: a file of the admin-only installer data folder, readable and
// writable by its owner alone, held with flock for as long as the holder keeps it open (the system lets go
// when the process ends, also after a crash). They back the named-mutex guards, whose names any local user can
// take first, so that no ordinary user can stop an administrator's run or let two of them run at once, and
// they keep two runs from writing one partial download.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/fs/fd.h"

namespace varnex::installer {

inline constexpr std::string_view kImageDownloadLock = "VarnexDesktopImageDownload";

struct MachineLock {
  enum class Kind { Held, Busy, Unavailable };
  Kind kind = Kind::Unavailable;
  fs::UniqueFd fd;    // open while Held
  std::string error;  // Unavailable: why (a process without administrator rights cannot open the file)
};

// <installer data folder>\<name>.lock on the host.
std::filesystem::path machine_lock_path(std::string_view name);

// Takes the lock without waiting.
MachineLock take_machine_lock(std::string_view name);

// Takes the lock, waiting while another process holds it (`waiting` is called once when it has to), polling
// until `limit` has passed: then Busy.
MachineLock wait_for_machine_lock(std::string_view name, std::chrono::milliseconds limit,
                                  const std::function<void()>& waiting = {},
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(250));

}  // namespace varnex::installer
