#include "common/fs/admin_only.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace varnex::fs {
namespace {

namespace stdfs = std::filesystem;

std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// The names from `top` down to `folder`, or nothing when `folder` does not lie at or below `top`.
std::optional<std::vector<std::string>> names_below(const stdfs::path& folder, const stdfs::path& top) {
  const stdfs::path f = folder.lexically_normal(), t = top.lexically_normal();
  if (!f.is_absolute() || !t.is_absolute()) return std::nullopt;
  const stdfs::path rel = f.lexically_relative(t);
  if (rel.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name == ".") continue;
    if (name == ".." || name.empty()) return std::nullopt;
    names.push_back(name);
  }
  return names;
}

// The judgement of one folder: `last` is the folder itself, which others may never write.
std::string judge(const struct stat& st, const stdfs::path& shown, bool last) {
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is a link or not a folder", shown.string());
  // The administrators: user id 0, which is also this process's own user when it runs with their rights.
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return fmt::format("{} is owned by uid {}, not by the administrators", shown.string(), st.st_uid);
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && (last || (st.st_mode & S_ISVTX) == 0))
    return fmt::format("{} can be written by others (mode {:04o})", shown.string(), st.st_mode & 07777);
  return {};
}

// Opens the top itself (not through a link at its own name) and judges it.
Result<UniqueFd> open_top(const stdfs::path& top, bool last) {
  UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return err(fmt::format("{} is a link or not a folder", top.string()));
    return err(fmt::format("{} cannot be examined: {}", top.string(), os_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(fmt::format("{} cannot be examined: {}", top.string(), os_text(errno)));
  if (auto problem = judge(st, top, last); !problem.empty()) return err(problem);
  return fd;
}

// The folder `name` in `parent` as it stands: its handle, or errno (ELOOP/ENOTDIR for a link or a file).
UniqueFd open_child(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Moves what stands at `name` aside, under a name nothing holds yet; never follows or enters it.
Result<std::string> set_name_aside(int parent, const std::string& name) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  for (int n = 1; n <= 100; ++n) {
    std::string aside = fmt::format("{}.untrusted-{}", name, secs);
    if (n > 1) aside += fmt::format("-{}", n);
    if (::renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return std::string();  // gone meanwhile: nothing to set aside
    return err(os_text(errno));
  }
  return err("no free name to set it aside");
}

}  // namespace

std::optional<AdminOnlyProblem> admin_only_problem(const stdfs::path& folder, const stdfs::path& top) {
  const auto names = names_below(folder, top);
  if (!names) return AdminOnlyProblem{folder, fmt::format("{} does not lie in {}", folder.string(), top.string())};
  auto at = open_top(top, names->empty());
  if (!at) return AdminOnlyProblem{top, at.error()};
  UniqueFd dir = std::move(*at);
  stdfs::path shown = top;
  for (std::size_t i = 0; i < names->size(); ++i) {
    shown /= (*names)[i];
    UniqueFd next = open_child(dir.get(), (*names)[i]);
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) return AdminOnlyProblem{shown, fmt::format("{} is a link or not a folder", shown.string())};
      return AdminOnlyProblem{shown, fmt::format("{} cannot be examined: {}", shown.string(), os_text(errno))};
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0)
      return AdminOnlyProblem{shown, fmt::format("{} cannot be examined: {}", shown.string(), os_text(errno))};
    if (auto problem = judge(st, shown, i + 1 == names->size()); !problem.empty()) return AdminOnlyProblem{shown, problem};
    dir = std::move(next);
  }
  return std::nullopt;
}

Result<UniqueFd> make_admin_only_folder(const stdfs::path& folder, const stdfs::path& top, mode_t mode,
                                        std::vector<std::string>* set_aside, bool take_over) {
  const auto names = names_below(folder, top);
  if (!names) return err(fmt::format("{} does not lie in {}", folder.string(), top.string()));
  auto at = open_top(top, names->empty());
  if (!at) return err(at.error());
  UniqueFd dir = std::move(*at);
  stdfs::path shown = top;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    shown /= name;
    const bool last = i + 1 == names->size();
    UniqueFd next;
    // A few rounds: another user may put something back at the name between the steps.
    for (int round = 0; round < 5 && !next.valid(); ++round) {
      UniqueFd found = open_child(dir.get(), name);
      if (found.valid()) {
        struct stat st {};
        if (::fstat(found.get(), &st) != 0) return err(fmt::format("{}: {}", shown.string(), os_text(errno)));
        auto problem = judge(st, shown, last);
        if (problem.empty()) {
          next = std::move(found);
          break;
        }
        if (!take_over) return err(problem);
      } else if (errno == ENOENT) {
        if (::mkdirat(dir.get(), name.c_str(), mode) != 0) {
          if (errno == EEXIST) continue;
          return err(fmt::format("create {}: {}", shown.string(), os_text(errno)));
        }
        UniqueFd made = open_child(dir.get(), name);
        if (!made.valid()) continue;  // replaced before it could be opened: judged again next round
        struct stat st {};
        // The mode asked for may have been narrowed by the umask; it is set exactly.
        if (::fstat(made.get(), &st) != 0 || ::fchmod(made.get(), mode) != 0)
          return err(fmt::format("create {}: {}", shown.string(), os_text(errno)));
        if (::fstat(made.get(), &st) != 0) return err(fmt::format("create {}: {}", shown.string(), os_text(errno)));
        // What this process made fails only when it is not the administrators' own.
        if (auto problem = judge(st, shown, last); !problem.empty()) return err(problem);
        next = std::move(made);
        break;
      } else if (errno != ELOOP && errno != ENOTDIR) {
        return err(fmt::format("{} cannot be examined: {}", shown.string(), os_text(errno)));
      } else if (!take_over) {
        return err(fmt::format("{} is a link or not a folder", shown.string()));
      }
      // Another user's folder, a link or a file: set aside whole, and the name made anew next round.
      auto moved = set_name_aside(dir.get(), name);
      if (!moved) return err(fmt::format("{} cannot be taken over: {}", shown.string(), moved.error()));
      if (set_aside && !moved->empty()) set_aside->push_back((shown.parent_path() / *moved).string());
    }
    if (!next.valid()) return err(fmt::format("{} keeps being changed by another user", shown.string()));
    dir = std::move(next);
  }
  return dir;
}

UniqueFd open_no_follow(const stdfs::path& file, int flags, mode_t mode) {
  const stdfs::path parent = file.has_parent_path() ? file.parent_path() : stdfs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return UniqueFd();
  return UniqueFd(::openat(dir.get(), file.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool is_own_single_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

}  // namespace varnex::fs
