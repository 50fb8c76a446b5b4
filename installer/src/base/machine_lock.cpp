#include "installer/src/base/machine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/fs/admin_only.h"
#include "common/process/cli.h"
#include "installer/src/base/data_folder.h"
#include "installer/src/base/diag_log.h"

namespace varnex::installer {
namespace {

MachineLock unavailable(std::string why) {
  MachineLock out;
  out.kind = MachineLock::Kind::Unavailable;
  out.error = std::move(why);
  return out;
}

// The lock file, opened by the data folder's handle, never through a link; only a file of this process's user
// with no other name will do (anything else at the name is another user's and is replaced).
MachineLock open_lock_file(std::string_view name) {
  const std::filesystem::path data = data_dir();
  if (data.empty()) return unavailable("the installer data folder lies on no mapped drive");
  auto dir = admin_only_data_subfolder(data);
  if (!dir) return unavailable(dir.error());
  const std::string file = std::string(name) + ".lock";
  for (int round = 0; round < 3; ++round) {
    fs::UniqueFd fd(::openat(dir->get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != ELOOP) return unavailable(fmt::format("open {}: {}", file, process::os_error_text(errno)));
    if (fd.valid() && fs::is_own_single_file(fd.get())) {
      // Readable by no one else: a lock that another user could open, they could also hold.
      (void)::fchmod(fd.get(), 0600);
      MachineLock out;
      out.fd = std::move(fd);
      return out;
    }
    (void)::unlinkat(dir->get(), file.c_str(), 0);
  }
  return unavailable(fmt::format("{} keeps being replaced", file));
}

}  // namespace

std::filesystem::path machine_lock_path(std::string_view name) {
  const std::filesystem::path data = data_dir();
  return data.empty() ? data : data / (std::string(name) + ".lock");
}

MachineLock take_machine_lock(std::string_view name) {
  MachineLock lock = open_lock_file(name);
  if (!lock.fd.valid()) return lock;
  for (;;) {
    if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) == 0) {
      lock.kind = MachineLock::Kind::Held;
      return lock;
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      MachineLock busy;
      busy.kind = MachineLock::Kind::Busy;
      return busy;
    }
    return unavailable(fmt::format("flock: {}", process::os_error_text(errno)));
  }
}

MachineLock wait_for_machine_lock(std::string_view name, std::chrono::milliseconds limit,
                                  const std::function<void()>& waiting, std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    MachineLock lock = take_machine_lock(name);
    if (lock.kind != MachineLock::Kind::Busy || std::chrono::steady_clock::now() - start >= limit) return lock;
    if (!told && waiting) waiting();
    told = true;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace varnex::installer
