/*
 * Moves the program from a machine-wide folder to a copy in the user's own install folder and
 * keeps that copy's version marker and shortcuts current. run_per_user_handoff asks
 * per_user_handoff_decision what to do, then starts the existing copy, builds one and starts it,
 * or carries on in this process. A new copy is assembled in a staging folder, completed with the
 * old copy's extra files, marked with its version and only then renamed into place. The marker,
 * version.txt, is the state shared between runs: a later decision reads what an earlier bootstrap
 * or refresh wrote.
 */
#include "desktop/src/shell/per_user_install.h"

#include "common/app_folders/paths.h"
#include "common/process/cli.h"
#include "common/text/strings.h"
#include "common/text/unicode.h"
#include "common/text/version.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "desktop/src/services/auto_updater/elevated_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#ifndef VARNEX_APP_VERSION
#define VARNEX_APP_VERSION "0.0.0"
#endif

extern char** environ;

namespace varnex::desktop::shell {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kShortcutName = "Varnex Desktop.lnk";
constexpr const char* kDefaultExeName = "varnex-desktop.exe";

std::string io_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }
std::string io_error(int code) { return io_error(std::error_code(code, std::generic_category())); }

std::optional<fsys::path> own_program() {
  std::error_code ec;
  auto exe = fsys::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// A path text (Windows form, or a host path) as comparable text: Windows form, backslashes, no trailing
// separator, full Unicode lower case. Empty when it cannot be had.
std::string comparable(std::string_view path) {
  // "C:/Apps/Varnex/" becomes "c:\apps\varnex". A text that starts with '/' is taken for a host
  // path and converted first; if that fails, the empty result makes path_is_under answer false.
  std::string text(path);
  if (!text.empty() && text.front() == '/') {
    auto windows = winapi::to_windows_path(fsys::path(text));
    if (!windows) return {};
    text = *windows;
  }
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  while (text.size() > 1 && text.back() == '\\') text.pop_back();
  return text::unicode_lower(text);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative char values, which bytes
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A variable as the program reads its folders: set, not empty and valid UTF-8.
std::optional<std::string> folder_env(const char* name) {
  auto v = winapi::windows_env(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The install folder in the form the file-system calls here need, as opposed to app_install_dir's
// own form.
fsys::path install_dir_host() { return app_folders::host_path(app_folders::app_install_dir()); }

Status write_version(const fsys::path& folder) {
  std::ofstream out(folder / "version.txt", std::ios::binary | std::ios::trunc);
  if (!out) return err(io_error(errno));
  out << builtin_version();
  // Closing before the test flushes the buffer, so a full disk is reported here and not lost in
  // the destructor. errno may still be 0 after a failed stream, hence the EIO fallback.
  out.close();
  if (!out) return err(io_error(errno ? errno : EIO));
  return {};
}

// Adds to `to` every entry of `from` that `to` lacks (the old copy's own files, such as the stage-1 results).
void keep_extra_files(const fsys::path& from, const fsys::path& to) {
  // Best effort: errors are ignored and an unreadable entry is left behind. What `to` already has
  // wins, so new program files are not overwritten by old ones.
  std::error_code ec;
  for (fsys::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto target = to / it->path().filename();
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      // Folders present on both sides are merged by recursion. If `to` has a file under the name
      // of an old folder, that folder is skipped.
      if (fsys::is_directory(target, ignored) || !fsys::exists(target, ignored)) {
        fsys::create_directories(target, ignored);
        keep_extra_files(it->path(), target);
      }
    } else if (!fsys::exists(fsys::symlink_status(target, ignored))) {
      fsys::copy(it->path(), target, fsys::copy_options::copy_symlinks, ignored);
    }
  }
}

int run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  process::Command command(program, args);
  command.creation_flags = process::CREATE_NO_WINDOW;
  auto child = process::spawn(command);
  // -1 stands for both a failed start and a failed wait.
  if (!child) return -1;
  auto status = child->wait();
  return status ? static_cast<int>(*status) : -1;
}

}  // namespace

std::string_view builtin_version() { return VARNEX_APP_VERSION; }

bool path_is_under(std::string_view folder, std::string_view root) {
  const std::string f = comparable(folder);
  const std::string r = comparable(root);
  if (f.empty() || r.empty()) return false;
  if (f == r) return true;
  if (r.back() == '\\') return f.starts_with(r);  // a drive root ("c:\")
  // The separator test stops a sibling with the same beginning from matching: under the root
  // "c:\apps", "c:\apps2\x" has '2' at index 7 and fails, while "c:\apps\x" has the backslash
  // there and passes.
  return f.size() > r.size() && f.starts_with(r) && f[r.size()] == '\\';
}

fsys::path current_exe_dir() {
  auto exe = own_program();
  if (!exe || !exe->has_parent_path()) return ".";
  return exe->parent_path();
}

fsys::path per_user_exe_path() {
  std::string name = kDefaultExeName;
  // The copy keeps its source's file names, so the running program's own name is the one to look
  // for; the default serves only when that name cannot be read.
  if (auto exe = own_program(); exe && !exe->filename().empty()) name = exe->filename().string();
  return app_folders::path_join(app_folders::app_install_dir(), name);
}

bool is_program_files_master() {
  const std::string folder = current_exe_dir().string();
  // Several variables are tried because, on 64-bit Windows, the value of ProgramFiles depends on
  // whether the process is 32-bit or 64-bit.
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    auto root = folder_env(name);
    if (root && path_is_under(folder, *root)) return true;
  }
  return false;
}

bool is_running_per_user() { return path_is_under(current_exe_dir().string(), app_folders::app_install_dir().string()); }

std::optional<std::string> read_per_user_version() {
  std::ifstream in(install_dir_host() / "version.txt", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(bytes)) return std::nullopt;
  // Trimming lets a marker that ends in a line break compare equal to the built-in version.
  return std::string(text::trim_unicode_space(bytes));
}

HandoffDecision per_user_handoff_decision() {
  // Anything outside the program folders, such as a development build, stays where it is. The
  // second test keeps a per-user copy from handing over to itself.
  if (!is_program_files_master() || is_running_per_user()) return HandoffDecision::Stay;
  std::error_code ec;
  if (!fsys::is_regular_file(app_folders::host_path(per_user_exe_path()), ec)) return HandoffDecision::Bootstrap;
  const auto installed = read_per_user_version();
  // With 1.4.0 built in, an installed 1.3.9 is replaced, while 1.4.0 or 1.5.0 is started as it is,
  // so an older machine-wide copy does not downgrade a newer per-user one.
  if (installed && text::version_less(*installed, builtin_version()))
    return HandoffDecision::Bootstrap;
  return HandoffDecision::Relaunch;
}

// Stops at the first error and leaves what it has copied so far; bootstrap_per_user_copy removes
// that by deleting its staging folder.
Status copy_install_dir(const fsys::path& from, const fsys::path& to) {
  std::error_code ec;
  fsys::create_directories(to, ec);
  if (ec) return err(io_error(ec));
  fsys::directory_iterator it(from, ec);
  if (ec) return err(io_error(ec));
  for (fsys::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return err(io_error(ec));
    const std::string name = it->path().filename().string();
    const bool folder = it->is_directory(ec);  // links followed
    if (ec) return err(io_error(ec));
    if (folder) {
      // The name tests ignore case and apply at every depth, because subfolders go through this
      // same function.
      if (equals_ascii_nocase(name, "shared")) continue;
      if (auto copied = copy_install_dir(it->path(), to / name); !copied) return copied;
      continue;
    }
    if (equals_ascii_nocase(name, "varnex-vm.wsl") || equals_ascii_nocase(name, "wsl_update_x64.msi")) continue;
    fsys::copy_file(it->path(), to / name, fsys::copy_options::overwrite_existing, ec);
    if (ec) return err(io_error(ec));
  }
  // A failed step to the next entry can end the loop as if the folder were finished; without this
  // test a partial copy would pass as complete.
  if (ec) return err(io_error(ec));
  return {};
}

Result<fsys::path> bootstrap_per_user_copy() {
  const fsys::path target = install_dir_host();
  std::error_code ec;
  fsys::create_directories(target.parent_path(), ec);
  if (ec) return err(io_error(ec));
  // Staging sits beside the target because a rename works only within one file system. mkdtemp
  // replaces the X characters in place, so the text must be writable.
  std::string pattern = (target.parent_path() / (target.filename().string() + ".new-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return err(io_error(errno));
  const fsys::path staging = pattern;
  ::chmod(staging.c_str(), 0755);
  // Removes the staging folder on each later failure, up to and including the rename. The message
  // is built before the clean-up runs, which could change errno.
  auto fail = [&staging](std::string why) -> Result<fsys::path> {
    std::error_code ignored;
    fsys::remove_all(staging, ignored);
    return err(std::move(why));
  };
  if (auto copied = copy_install_dir(current_exe_dir(), staging); !copied) return fail(copied.error());
  // Must come before the swap, since the old folder is deleted afterwards. An old version.txt may
  // be carried over too; write_version then overwrites it.
  if (fsys::is_directory(target, ec)) keep_extra_files(target, staging);
  // Written last: a folder with this version's marker is a complete copy.
  if (auto written = write_version(staging); !written) return fail(written.error());
  // One rename puts the complete copy in place; with an older copy there, the two folders swap and the old one
  // goes.
  if (fsys::exists(fsys::symlink_status(target, ec))) {
    // The exchange needs both names to exist, and a plain rename cannot replace a folder that has
    // files in it, hence the two branches.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
      return fail(io_error(errno));
  } else if (::rename(staging.c_str(), target.c_str()) != 0) {
    return fail(io_error(errno));
  }
  // After an exchange the staging name holds the old copy; after a plain rename nothing is left
  // there. A failure is ignored because the new copy is already in place.
  fsys::remove_all(staging, ec);
  ensure_shortcut(per_user_exe_path());
  return per_user_exe_path();
}

Status relaunch_per_user(const fsys::path& program, const std::vector<std::string>& args) {
  const std::string path = app_folders::host_path(program).string();
  // The array borrows pointers from path and args, which both outlive the spawn call, and the list
  // must end in a null pointer.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno. Success means only that the
  // process was started; it is not waited for.
  if (rc != 0) return err(io_error(rc));
  return {};
}

void refresh_per_user_install() {
  const auto installed = read_per_user_version();
  // Covers a copy whose files were replaced without the marker, so that the next handoff decision
  // compares against the version really installed. A failed write is ignored.
  if (!installed || *installed != builtin_version()) (void)write_version(install_dir_host());
  ensure_shortcut(per_user_exe_path());
}

// Doubles each quote that PowerShell accepts as the end of a single-quoted string, so "it's"
// becomes "it''s" and a path cannot break out of the script's literals.
std::string escape_ps_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\'') {
      out.push_back('\'');
      continue;
    }
    // U+2018 to U+201B: E2 80 98 to E2 80 9B.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // The first byte is already in the output: the other two complete the character, the next
      // append repeats it whole, and the index then skips the bytes just handled.
      out.append(text.substr(i + 1, 2));
      out.append(text.substr(i, 3));
      i += 2;
    }
  }
  return out;
}

void ensure_shortcut(const fsys::path& target) {
  const auto app_data = folder_env("APPDATA");
  if (!app_data) return;
  fsys::path programs = app_folders::path_join(
      app_folders::path_join(app_folders::path_join(app_folders::path_join(*app_data, "Microsoft"), "Windows"), "Start Menu"),
      "Programs");
  std::error_code ec;
  fsys::create_directories(app_folders::host_path(programs), ec);
  // The Start menu shortcut is written on each call, the desktop one only if it already exists, so
  // one the user has deleted does not come back.
  std::vector<fsys::path> shortcuts{app_folders::path_join(programs, kShortcutName)};
  if (auto profile = folder_env("USERPROFILE")) {
    auto desktop = app_folders::path_join(app_folders::path_join(*profile, "Desktop"), kShortcutName);
    if (fsys::is_regular_file(app_folders::host_path(desktop), ec)) shortcuts.push_back(desktop);
  }
  const std::string target_text = target.string();
  std::string folder;
  // The target may be a host path or a Windows path, and each form needs its own way of finding
  // the parent. If none is found, the working directory stays empty.
  if (!target_text.empty() && target_text.front() == '/') {
    folder = target.parent_path().string();
  } else if (auto parent = winapi::windows_parent(target_text)) {
    folder = *parent;
  }
  for (const auto& shortcut : shortcuts) {
    const std::string script = fmt::format(
        "$w = New-Object -ComObject WScript.Shell; $s = $w.CreateShortcut('{}'); $s.TargetPath = '{}'; "
        "$s.WorkingDirectory = '{}'; $s.Description = 'Varnex Desktop'; $s.Save()",
        escape_ps_single_quotes(shortcut.string()), escape_ps_single_quotes(target_text),
        escape_ps_single_quotes(folder));
    (void)run_and_wait("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script});
  }
}

bool run_per_user_handoff(const std::vector<std::string>& args) {
  // The program name is dropped because relaunch_per_user supplies its own first argument. The
  // test for an empty list avoids stepping past its end.
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  switch (per_user_handoff_decision()) {
    case HandoffDecision::Relaunch:
      // True is returned only once the other copy has been started; each failure is printed and
      // falls through, so this process carries on.
      if (auto started = relaunch_per_user(per_user_exe_path(), rest); started) return true;
      else std::fprintf(stderr, "per-user handoff failed: %s\n", started.error().c_str());
      break;
    case HandoffDecision::Bootstrap: {
      auto copy = bootstrap_per_user_copy();
      if (!copy) {
        std::fprintf(stderr, "per-user bootstrap failed: %s\n", copy.error().c_str());
        break;
      }
      if (auto started = relaunch_per_user(*copy, rest); started) return true;
      else std::fprintf(stderr, "per-user relaunch failed: %s\n", started.error().c_str());
      break;
    }
    case HandoffDecision::Stay:
      break;
  }
  // Holds only after Stay, since the other two decisions require that this is not the per-user
  // copy.
  if (is_running_per_user()) refresh_per_user_install();
  return false;
}

}  // namespace varnex::desktop::shell
