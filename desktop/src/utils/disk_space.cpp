/*
 * Measures the drive that holds the user's profile folder by running one PowerShell query and
 * parsing the two byte counts it prints. check_disk_space_windows drives the chain: it gets the
 * drive letter from the environment, builds the script around it, runs the child with both output
 * streams piped, and passes the standard output to the parser. The steps return a Result, and the
 * first error ends the chain. The white-space helpers work on raw UTF-8 bytes and return views, so
 * the text they are given must outlive the pieces.
 */
#include "desktop/src/utils/disk_space.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/winapi/paths.h"
#include "common/process/cli.h"

namespace varnex::desktop::utils {
namespace {

// A double, so that the division keeps the fraction: 1610612736 bytes become 1.5.
constexpr double kBytesPerGb = 1024.0 * 1024.0 * 1024.0;

// Length of the Unicode white-space character at `pos` of UTF-8 text, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  // The caller must pass pos < s.size(). The cast matters where char is signed: a lead byte such
  // as 0xc2 would be negative there and match none of the comparisons below.
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Tells whether n bytes are left from pos, so a sequence cut off at the end of the text gives 0
  // instead of a read past it.
  auto rest = [&](std::size_t n) { return pos + n <= s.size(); };
  if (c == 0xc2 && rest(2)) {
    const auto d = static_cast<unsigned char>(s[pos + 1]);
    return d == 0x85 || d == 0xa0 ? 2 : 0;
  }
  if (c == 0xe1 && rest(3) && static_cast<unsigned char>(s[pos + 1]) == 0x9a &&
      static_cast<unsigned char>(s[pos + 2]) == 0x80)
    return 3;  // U+1680
  if (c == 0xe2 && rest(3)) {
    const auto d = static_cast<unsigned char>(s[pos + 1]);
    const auto e = static_cast<unsigned char>(s[pos + 2]);
    // These are U+2000 to U+200A, U+2028, U+2029 and U+202F. The zero-width space U+200B (last
    // byte 0x8b) falls just outside the range and does not separate.
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;
    if (d == 0x81 && e == 0x9f) return 3;  // U+205F
  }
  if (c == 0xe3 && rest(3) && static_cast<unsigned char>(s[pos + 1]) == 0x80 &&
      static_cast<unsigned char>(s[pos + 2]) == 0x80)
    return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    if (const std::size_t n = white_space_at(s, i); n > 0) {
      // A piece is stored when it has at least one byte, so a run of separators or a leading one
      // yields no empty pieces.
      if (i > start) pieces.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      // Moving one byte at a time is enough inside a multi-byte character: its continuation bytes
      // (0x80 to 0xbf) match none of the first bytes tested in white_space_at.
      ++i;
    }
  }
  if (start < s.size()) pieces.push_back(s.substr(start));
  return pieces;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character, then test it.
    std::size_t last = end - 1;
    while (last > begin && (static_cast<unsigned char>(s[last]) & 0xc0) == 0x80) --last;
    // The white space must fill the whole tail from last to end. For "1" followed by c2 a0, last
    // lands on c2 and both lengths are 2, so the character is cut; a space followed by a stray
    // 0x80 gives 1 against 2 and stays.
    if (white_space_at(s, last) != end - last) break;
    end = last;
  }
  return s.substr(begin, end - begin);
}

// The whole piece as a 64-bit float (a leading plus allowed), or the parser's message.
Result<double> parse_float(std::string_view piece) {
  std::string_view digits = piece;
  // std::from_chars takes no leading plus, so one is removed here. "+-5", "++5" and a lone "+"
  // keep theirs and are therefore refused below.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
    return value;  // underflow to zero or overflow to infinity, as a float parse rounds
  }
  // std::from_chars stops without an error at the first character it cannot use, so the end check
  // is what refuses "2GB" after it has read the 2.
  if (ec != std::errc() || end != digits.data() + digits.size()) return err("invalid float literal");
  return value;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string disk_space_script(char drive_letter) {
  // For the letter C the filter reads DeviceID='C:'. The free space is printed before the size,
  // and parse_disk_space_output relies on that order.
  std::string script = R"ps($d = Get-CimInstance Win32_LogicalDisk -Filter "DeviceID=')ps";
  script += drive_letter;
  script += R"ps(:'"; Write-Output "$($d.FreeSpace) $($d.Size)")ps";
  return script;
}

Result<char> profile_drive_letter() {
  const char* profile = std::getenv("USERPROFILE");
  std::string home;
  if (profile && text::is_valid_utf8(profile)) {
    home = profile;
  } else {
    const char* fallback = std::getenv("HOME");
    if (!fallback || !text::is_valid_utf8(fallback)) return err("Could not get home directory");
    home = fallback;
  }
  if (home.empty()) return err("Could not determine drive letter");
  if (home.front() == '/') {
    // A host path: its drive is the one the drive map puts it under.
    auto windows = winapi::to_windows_path(home);
    if (!windows) return err(fmt::format("Could not determine drive letter: {}", windows.error()));
    home = windows.value();
  }
  // The letter becomes part of PowerShell source: nothing but A–Z / a–z may get there.
  if (!is_ascii_letter(home.front()))
    return err("Could not determine drive letter: the home folder does not begin with a drive letter (A-Z)");
  return home.front();
}

Result<DiskSpaceGb> parse_disk_space_output(std::string_view stdout_bytes) {
  // This string owns the bytes that trimmed and pieces point into, so it has to live until the
  // numbers are parsed.
  const std::string decoded = text::decode_utf8_lossy(stdout_bytes);
  const std::string_view trimmed = trim_white_space(decoded);
  const auto pieces = split_white_space(trimmed);
  // A drive that the query does not find ends up here too: both properties expand to nothing, and
  // the blank that is left trims to an empty text.
  if (pieces.size() < 2) {
    VLOG_WARN(kDiskSpaceLogTarget, "[check_disk_space_windows] Unexpected PowerShell output (less than 2 parts): {}",
              text::debug_text(trimmed));
    return err(fmt::format("Unexpected PowerShell output: {}", trimmed));
  }
  auto free_bytes = parse_float(pieces[0]);
  if (!free_bytes) return err(fmt::format("Failed to parse free space: {}", free_bytes.error()));
  auto total_bytes = parse_float(pieces[1]);
  if (!total_bytes) return err(fmt::format("Failed to parse total space: {}", total_bytes.error()));
  return DiskSpaceGb{free_bytes.value() / kBytesPerGb, total_bytes.value() / kBytesPerGb};
}

Result<DiskSpaceGb> check_disk_space_windows(std::chrono::milliseconds limit) {
  auto letter = profile_drive_letter();
  if (!letter) return err(letter.error());

  // -NoProfile keeps the user's PowerShell profile scripts from running, as anything they print
  // would land in front of the numbers.
  process::Command command(kPowerShellProgram, {"-NoProfile", "-Command", disk_space_script(letter.value())});
  command.creation_flags = process::CREATE_NO_WINDOW;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  process::RunLimit run_limit;
  run_limit.total = limit;
  auto output = process::run_streaming_command(std::move(command), kPowerShellProgram, run_limit);
  if (!output) return err(fmt::format("Failed to execute PowerShell disk space command: {}", output.error()));

  // A child that ran but reported failure is handled apart from one that could not be run: both
  // streams go to the log, while the returned error carries just the trimmed standard error.
  if (!output->success()) {
    const std::string out = text::decode_utf8_lossy(output->stdout);
    const std::string error_text = text::decode_utf8_lossy(output->stderr);
    VLOG_WARN(kDiskSpaceLogTarget, "[check_disk_space_windows] PowerShell failed: exit={} stdout={} stderr={}",
              output->exit_code(), text::debug_text(out), text::debug_text(error_text));
    return err(fmt::format("PowerShell disk space command failed: {}", trim_white_space(error_text)));
  }
  return parse_disk_space_output(output->stdout);
}

std::optional<double> get_available_disk_space_gb() {
  auto space = check_disk_space_windows();
  if (!space) return std::nullopt;
  return space->available_gb;
}

}  // namespace varnex::desktop::utils
