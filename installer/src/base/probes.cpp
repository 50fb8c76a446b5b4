/*
 * Answers questions about the machine from three kinds of source: files reached through host,
 * marker values read with read_desktop_value, and the output of wsl.exe. installed_app_path picks
 * the installation folder first, and read_install_versions then looks for both the program and
 * version.txt in that same folder. Failures come back as an ordinary answer such as false, nothing
 * or a largest value. No result is kept between calls, so two probes in a row can see different
 * states of the machine.
 */
#include "installer/src/base/probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <vector>

#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"
#include "common/wsl/wsl_commands.h"
#include "installer/src/base/reg.h"

namespace varnex::installer {
namespace stdfs = std::filesystem;
namespace reg = winapi::registry;

namespace {

// The file probes below go through this mapping, and an unmapped path gives nothing, so the result
// must be tested before it is dereferenced.
std::optional<stdfs::path> host(std::string_view windows_path) {
  auto mapped = winapi::to_host_path(windows_path);
  if (!mapped) return std::nullopt;
  return *mapped;
}

// An unsigned decimal number as Rust's integer parsing takes it: digits after at most one "+", nothing else.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  // Just one sign is dropped: "+" alone is then empty and refused, and in "++5" the second sign
  // fails the digit test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tested before multiplying, because an unsigned product would wrap silently. For 32 bits with
    // value 429496729, digit 5 gives (4294967295 - 5) / 10 = 429496729 and passes, while digit 6
    // gives 429496728 and is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// The version file: absent when missing, unreadable or not UTF-8; a file that is not a plain file of at most
// kMaxVersionFileBytes is present but holds no version (so it reads as malformed, never as a version).
enum class VersionFile { Absent, NotAVersion, Text };
// Writes to out only when the result is Text; for the other two results the caller's string is
// untouched.
VersionFile read_version_file(const std::string& windows_path, std::string& out) {
  auto p = host(windows_path);
  if (!p) return VersionFile::Absent;
  // Non-blocking: a FIFO planted at the name must not hold the probe.
  const int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return VersionFile::Absent;
  struct stat st {};
  VersionFile result = VersionFile::Absent;
  // The type and size are taken from the open descriptor, not the path, so they describe the very
  // file that is read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0) {
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxVersionFileBytes) {
      result = VersionFile::NotAVersion;
    } else {
      // One byte more than the limit, so that a file which grew after fstat shows itself by
      // filling the 4097th byte instead of being cut to a text that might parse.
      std::string bytes(kMaxVersionFileBytes + 1, '\0');
      std::size_t filled = 0;
      bool failed = false;
      // A read may return fewer bytes than asked, so the loop goes on until end of file (0) or a
      // full buffer; an interrupted read is simply repeated.
      while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = true;
          break;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
      }
      bytes.resize(filled);
      if (!failed) {
        if (filled > kMaxVersionFileBytes) {
          result = VersionFile::NotAVersion;
        } else if (text::is_valid_utf8(bytes)) {
          out = std::move(bytes);
          result = VersionFile::Text;
        }
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

bool windows_file_exists(std::string_view windows_path) {
  auto p = host(windows_path);
  // The error_code overload keeps a failed lookup from throwing; it then counts as false.
  std::error_code ec;
  return p && stdfs::is_regular_file(*p, ec);
}

bool windows_folder_exists(std::string_view windows_path) {
  auto p = host(windows_path);
  std::error_code ec;
  return p && stdfs::is_directory(*p, ec);
}

std::string program_files_root() { return winapi::program_files(); }

// Always gives a path, even when neither folder holds the program, so callers must test for the
// executable themselves.
std::string installed_app_path() {
  const std::string root = program_files_root();
  const std::string install = winapi::join_windows_path(root, {"Varnex", "Desktop"});
  if (windows_file_exists(winapi::join_windows_path(install, kDesktopExeName))) return install;
  // Without a recorded version the earlier folder is not even looked at, so a program left there
  // does not count as an installation.
  if (!has_install_versions()) return install;
  const std::string legacy = winapi::join_windows_path(root, kLegacyInstallFolderName);
  if (windows_file_exists(winapi::join_windows_path(legacy, kDesktopExeName))) return legacy;
  return install;
}

bool has_install_versions() {
  return read_desktop_value(kSetupVersionValue).has_value() || read_desktop_value(kMasterVersionValue).has_value();
}

std::optional<InstallVersion> parse_install_version(std::string_view text) {
  // Trimming first lets the line end of a version file through: "2.9.1\r\n" is matched as "2.9.1".
  return text::read_exact_version(text::trim_unicode_space(text));
}

std::string_view install_version_status_name(InstallVersionStatus status) {
  switch (status) {
    case InstallVersionStatus::Absent:
      return "Absent";
    case InstallVersionStatus::SetupVersion:
      return "SetupVersion";
    case InstallVersionStatus::LegacyMasterVersion:
      return "LegacyMasterVersion";
    case InstallVersionStatus::LegacyVersionFile:
      return "LegacyVersionFile";
    case InstallVersionStatus::MalformedSetupVersion:
      return "MalformedSetupVersion";
    case InstallVersionStatus::MalformedLegacy:
      return "MalformedLegacy";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "Absent";
}

InstallVersions read_install_versions() {
  const std::string folder = installed_app_path();
  InstallVersions out;
  // Set before the version sources are consulted and independent of them: a version can be
  // recorded while the program is gone, and the reverse.
  out.exe_present = windows_folder_exists(folder) && windows_file_exists(winapi::join_windows_path(folder, kDesktopExeName));

  const auto setup = read_desktop_value(kSetupVersionValue);
  // A present SetupVersion ends the search even when it is malformed: "3.0.x" gives
  // MalformedSetupVersion although MasterVersion may hold a good "3.0.16".
  if (setup) {
    if (parse_install_version(*setup)) {
      out.status = InstallVersionStatus::SetupVersion;
      // The trimmed text is kept rather than the parsed numbers, so a suffix such as "-rc.1"
      // survives.
      out.installed_version = std::string(text::trim_unicode_space(*setup));
    } else {
      out.status = InstallVersionStatus::MalformedSetupVersion;
    }
    return out;
  }
  // Remembers that a legacy source was there but did not parse. A bad MasterVersion still lets
  // version.txt answer; the flag only matters if that fails too.
  bool malformed = false;
  if (const auto master = read_desktop_value(kMasterVersionValue)) {
    if (parse_install_version(*master)) {
      out.status = InstallVersionStatus::LegacyMasterVersion;
      out.installed_version = std::string(text::trim_unicode_space(*master));
      return out;
    }
    malformed = true;
  }
  std::string file_text;
  const VersionFile file = read_version_file(winapi::join_windows_path(folder, kVersionFileName), file_text);
  // An oversized file or one without a version sets the flag, whereas an absent one leaves it as
  // MasterVersion set it.
  if (file != VersionFile::Absent) {
    if (file == VersionFile::Text && parse_install_version(file_text)) {
      out.status = InstallVersionStatus::LegacyVersionFile;
      out.installed_version = std::string(text::trim_unicode_space(file_text));
      return out;
    }
    malformed = true;
  }
  out.status = malformed ? InstallVersionStatus::MalformedLegacy : InstallVersionStatus::Absent;
  return out;
}

bool read_markers_ok() {
  const auto done = read_desktop_value(kStage1DoneValue);
  const auto bootstrapper = read_desktop_value(kBootstrapperPathValue);
  // read_desktop_value has already trimmed the text, so white space around the 1 does not matter.
  const bool done_ok = done && *done == "1";
  bool path_ok = false;
  if (bootstrapper && !bootstrapper->empty()) {
    auto p = host(*bootstrapper);
    std::error_code ec;
    // Mere existence is asked, so a folder passes as well as a file.
    path_ok = p && stdfs::exists(*p, ec);
  }
  return done_ok && path_ok;
}

bool probe_wsl_status() {
  const std::vector<std::string> args{"--status"};
  auto output = wsl::run_wsl_within(args, wsl::wsl_run_limit(args));
  if (!output) return false;
  return status_text_says_wsl2_default(decode_tool_output(output->stdout));
}

bool status_text_says_wsl2_default(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Trimming also takes the "\r" of a CRLF line end, without which the value would be "2\r" and
    // never equal "2". The line is a named string because label and value below are views into it.
    const std::string line = text::fold_for_ascii_search(text::trim_unicode_space(text.substr(0, end)));
    // The last line may lack a newline; the rest then becomes empty and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view label = std::string_view(line).substr(0, colon);
    const std::string_view value = text::trim_unicode_space(std::string_view(line).substr(colon + 1));
    // "Default Version: 2" folds to label "default version" and value "2". A value of "12" fails
    // because the whole value is compared.
    if (label.find("default") != std::string_view::npos && label.find("version") != std::string_view::npos &&
        value == "2") {
      return true;
    }
  }
  return false;
}

std::string decode_tool_output(std::string_view bytes) { return text::decode_wsl_output(bytes); }

std::optional<std::uint32_t> windows_build_number() {
  auto key = reg::default_registry().open_key(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                              reg::View::Bits64);
  if (!key) return std::nullopt;
  auto value = key->query_value("CurrentBuildNumber");
  // The query asks for REG_SZ alone: an expandable string or a number does not answer.
  if (!value || value->type != reg::ValueType::Sz || value->data.empty()) return std::nullopt;
  // Rounds down to whole UTF-16 units and adds a zero unit: 5 bytes give a buffer of 6, and 12
  // bytes give 14. The copy therefore always fits, and an odd last byte is paired with a zero.
  std::string buffer((value->data.size() / 2 + 1) * 2, '\0');
  std::copy(value->data.begin(), value->data.end(), buffer.begin());
  std::string text = reg::utf16le_decode(buffer);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return parse_decimal<std::uint32_t>(text::trim_unicode_space(text));
}

std::string system_drive_root() {
  std::string drive = winapi::windows_env("SystemDrive").value_or("C:");
  while (!drive.empty() && drive.back() == '\\') drive.pop_back();
  // The backslash matters: on Windows a bare "D:" means the current folder of that drive, not its
  // root.
  return drive + "\\";
}

std::uint64_t system_drive_free_bytes() {
  constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
  auto p = host(system_drive_root());
  if (!p) return kUnknown;
  struct statvfs st {};
  if (::statvfs(p->c_str(), &st) != 0) return kUnknown;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so reserved
  // blocks are left out.
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  // Dividing first avoids a wrapped product that would look like little space; a zero size skips
  // the division.
  if (size != 0 && blocks > kUnknown / size) return kUnknown;
  return blocks * size;
}

// An empty folder gives true, but one that is missing or cannot be opened gives false.
bool only_webview_leftovers(std::string_view folder) {
  auto p = host(folder);
  if (!p) return false;
  DIR* dir = ::opendir(p->c_str());
  if (dir == nullptr) return false;
  bool only = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name != ".cookies" && name != "EBWebView") {
      only = false;
      // Leaves the loop instead of returning, so that closedir below still runs.
      break;
    }
  }
  ::closedir(dir);
  return only;
}

}  // namespace varnex::installer
