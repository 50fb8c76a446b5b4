/*
 * Runs the desktop program's installation package silently and turns its exit code into done,
 * restart required or an error. The package is first copied into a private staging folder, and the
 * copy is verified, started and deleted at the end. While the package runs, a polling loop reads
 * the log it writes, feeds the bytes through a line reader and shows the newest status line at a
 * limited rate. `LiveLogReader` carries everything between polls: the file offset, unfinished
 * characters and lines, the highest percentage and the share of the diagnostic log already used.
 * Restart handling and the test pauses are reached from the same step function.
 */
#include "installer/src/steps/master_step.h"

#include "common/fs/atomic_file.h"
#include "common/fs/checked_copy.h"
#include "common/process/cli.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/winapi/paths.h"
#include "installer/src/base/data_folder.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/setup/phases.h"
#include "installer/src/setup/step_rules.h"
#include "installer/src/setup/errors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace varnex::installer {
namespace fsys = std::filesystem;
namespace {

Progress record(const MasterStepContext& c, std::string message, std::uint32_t percent) {
  return step_record(StepContext{c.step_index, c.step_total, c.repairing}, std::string(kMasterProgressPhase),
                     std::move(message), percent);
}

// A variable that is unset and one that is not UTF-8 look the same to the caller.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Copies a file into the staging folder: a new file (never an existing name or a link), at most `limit` bytes.
Status copy_into(const fsys::path& from, const fsys::path& to, std::uint64_t limit) {
  // A source that is no regular file or is too large fails as `Unusable`, while system errors keep
  // their code, so callers can tell a bad package from a failing disk.
  auto in = fs::open_copy_source(from, true);
  if (!in && in.error().step == fs::FileStep::NotRegular)
    return failure(fmt::format("open {}: {}", windows_form(from), process::os_error_text(EINVAL)),
                   FailureKind::Unusable);
  if (!in)
    return os_failure(fmt::format("open {}: {}", windows_form(from), process::os_error_text(in.error().code)),
                      in.error().code);
  // The copy starts readable and writable by its owner alone; the right to execute the package is
  // added once staging is complete.
  auto copied = fs::copy_to_new_file(in->get(), AT_FDCWD, to.string(), {0600u, limit});
  if (copied) return {};
  const int code = copied.error().code;
  switch (copied.error().step) {
    case fs::FileStep::Read:
      return os_failure(fmt::format("read {}: {}", windows_form(from), process::os_error_text(code)), code);
    case fs::FileStep::TooLarge:
      return failure(fmt::format("{} is larger than {} bytes", windows_form(from), limit), FailureKind::Unusable);
    case fs::FileStep::Write:
      return os_failure(fmt::format("write {}: {}", windows_form(to), process::os_error_text(code)), code);
    case fs::FileStep::Flush:
      return os_failure(fmt::format("flush {}: {}", windows_form(to), process::os_error_text(code)), code);
    default: return os_failure(fmt::format("create {}: {}", windows_form(to), process::os_error_text(code)), code);
  }
}

// The last bytes of `bytes` when they begin a UTF-8 character that is not complete yet.
std::string_view incomplete_utf8_tail(std::string_view bytes) {
  // Three bytes back are enough, as an unfinished character has at most three. Take the euro sign,
  // E2 82 AC, cut after 82: one back is a continuation byte, two back is E2, which needs 3, so
  // both bytes are held. With AC present, 3 is not more than 3 and nothing is held.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? bytes.substr(bytes.size() - back) : std::string_view();
  }
  return {};
}

// Removes the staging folder when the step ends, whatever the outcome.
struct StagingGuard {
  // An empty path makes the destructor do nothing. Errors while deleting are dropped, so a file
  // still in use does not change the result of the step.
  fsys::path dir;
  ~StagingGuard() {
    if (dir.empty()) return;
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
};

}  // namespace

LiveLogLine parse_live_log_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::string_view trimmed = text::trim_ascii_space(line);
  if (trimmed.empty()) return LiveLogBlank{};
  // "PCT: +150" becomes 150 and is capped to 100. "PCT:12x", "PCT:-5" and a number too large for
  // 32 bits are no percentages and fall through to be shown as ordinary text.
  if (trimmed.starts_with("PCT:")) {
    std::string_view rest = text::trim_ascii_space(trimmed.substr(4));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint32_t v = 0;
    if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos) {
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (ec == std::errc() && end == rest.data() + rest.size()) return LiveLogPercent{std::min<std::uint32_t>(v, 100)};
    }
  }
  return LiveLogText{std::string(line)};
}

namespace {

// Takes a piece of the live log: whole lines are classified, the newest status line is kept for showing.
void take_live_log_bytes(LiveLogReader& reader, std::string bytes) {
  // A read can end inside a character the package is still writing: those bytes wait for the rest.
  bytes.insert(0, reader.partial_char);
  // Held bytes are put in front first and the tail is cut off afterwards, so a character spread
  // over several reads is collected until it is whole. Decoding before the cut would turn its
  // halves into replacement characters.
  reader.partial_char = std::string(incomplete_utf8_tail(bytes));
  bytes.resize(bytes.size() - reader.partial_char.size());
  const std::string text = text::decode_utf8_lossy(bytes);

  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    // In the middle of an overlong line: everything up to its line feed is thrown away, even
    // across several calls, and normal reading resumes behind it.
    if (reader.skipping) {
      if (lf == std::string_view::npos) return;
      rest.remove_prefix(lf + 1);
      reader.skipping = false;
      continue;
    }
    if (lf == std::string_view::npos) {
      reader.pending.append(rest);
      if (reader.pending.size() > kMaxLiveLogLineBytes) {
        // A line without end would grow without bound; it is dropped up to its line feed.
        reader.pending.clear();
        reader.skipping = true;
      }
      return;
    }
    // The same limit for a line whose end is in this piece. The end is known, so the line is
    // dropped at once and no skipping state is needed.
    if (reader.pending.size() + lf > kMaxLiveLogLineBytes) {
      reader.pending.clear();
      rest.remove_prefix(lf + 1);
      continue;
    }
    std::string line = std::move(reader.pending);
    reader.pending.clear();
    line.append(rest.substr(0, lf + 1));
    rest.remove_prefix(lf + 1);
    LiveLogLine kind = parse_live_log_line(line);
    if (const auto* pct = std::get_if<LiveLogPercent>(&kind)) {
      // The percentage does not go back: 40 followed by 30 stays at 40. A percentage line alone
      // shows nothing; its value goes out with the next status text.
      if (pct->value > reader.highest) reader.highest = pct->value;
    } else if (auto* t = std::get_if<LiveLogText>(&kind)) {
      ++reader.lines;
      // A newer text replaces one not yet shown, so a burst of lines gives one record, while
      // `lines` still counts them all.
      reader.unsent = std::move(t->text);
      reader.unsent_percent = reader.highest;
    }
  }
}

void show_newest_line(const EventEmitter& app, LiveLogReader& reader, const MasterStepContext& context,
                      std::chrono::steady_clock::time_point now) {
  // The caller must have checked that `unsent` holds a line. Its text is moved out, hence the
  // reset right after.
  Progress p = record(context, std::move(*reader.unsent), reader.unsent_percent);
  reader.unsent.reset();
  reader.last_shown = now;
  ++reader.shown;
  DiagLine line = DiagLine::Skip;
  if (!reader.log_spent) {
    // What the line will take in the log: its text as logged plus the timestamp and correlation id.
    const std::uint64_t cost = loggable_message(progress_log_line(p)).size() + 48;
    if (reader.logged_bytes + cost <= kLiveLogDiagBudgetBytes) {
      reader.logged_bytes += cost;
      line = DiagLine::Write;
    } else {
      // Once set, this stays set: the notice is written a single time, and a later line is not
      // logged even if it were short enough to fit into what is left.
      reader.log_spent = true;
      diag_log_line(fmt::format("[master] the package's further status lines are shown but not logged here: "
                                "this run's share of the log ({} bytes) is spent; the package's own log holds them",
                                kLiveLogDiagBudgetBytes));
    }
  }
  emit_progress(app, std::move(p), line);
}

}  // namespace

void pump_master_live_log(const EventEmitter& app, const fsys::path& live_log, LiveLogReader& reader,
                          const MasterStepContext& context, std::chrono::steady_clock::time_point now, LivePump mode) {
  // The file is opened anew on each call. One that does not exist yet is no error, and a line kept
  // from an earlier call can still be shown below.
  std::ifstream in(live_log, std::ios::binary);
  if (in) {
    std::error_code ec;
    const auto size = fsys::file_size(live_log, ec);
    // A file shorter than what was already read has been started over. Reading begins again at the
    // top, and half-read pieces of the old content are dropped so they do not join the new text;
    // the highest percentage stays.
    if (!ec && size < reader.offset) {
      reader.offset = 0;
      reader.pending.clear();
      reader.skipping = false;
      reader.partial_char.clear();
    }
    in.seekg(static_cast<std::streamoff>(reader.offset));
    // In pieces, so a flood written between two calls costs no more memory than one piece.
    std::string piece(kLiveLogReadChunk, '\0');
    // The number of reads is limited too, so a package that writes without pause cannot hold the
    // caller here; the offset marks where the next call goes on.
    for (int reads = 0; in && reads < kLiveLogReadsPerPump; ++reads) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      const auto n = in.gcount();
      if (in.bad() || n <= 0) break;
      reader.offset += static_cast<std::uint64_t>(n);
      take_live_log_bytes(reader, piece.substr(0, static_cast<std::size_t>(n)));
    }
  }
  if (!reader.unsent) return;
  // The first line is shown at once, as nothing was shown before it. Later ones wait for the
  // interval, except on a flush, which shows the last line before the step reports its result.
  if (mode == LivePump::Flush || !reader.last_shown || now - *reader.last_shown >= kLiveLogRecordInterval)
    show_newest_line(app, reader, context, now);
}

std::vector<std::string> master_installer_args(bool update) {
  std::vector<std::string> args{"/S"};
  if (update) args.emplace_back("/UPDATE");
  return args;
}

// The path is empty when the data folder has none; the step then runs the package without
// following its log.
fsys::path master_live_log_path() {
  const auto dir = data_dir();
  if (dir.empty()) return {};
  return dir / "logs" / std::string(kLiveLogName);
}

bool e2e_pause_requested(std::string_view name) {
  // Both variables are needed: the name of a pause has no effect unless testing is switched on as
  // well.
  return env_text("VARNEX_INSTALLER_E2E_TESTING") == "1" && env_text("VARNEX_TEST_PAUSE_PHASE") == name;
}

// Does nothing in a normal run. When asked for, it leaves a marker file with the process id for
// the test, then waits until a release file appears or the limit passes.
Status e2e_pause_boundary(std::string_view name, const PauseLimits& limits) {
  if (!e2e_pause_requested(name)) return {};
  const fsys::path dir = data_dir();
  std::error_code ec;
  if (dir.empty()) return err(e2e_dir_error("the data folder lies outside every mapped drive"));
  fsys::create_directories(dir, ec);
  if (ec) return err(e2e_dir_error(process::os_error_text(ec.value())));
  const fsys::path marker = dir / fmt::format("test-pause-{}.json", name);
  const fsys::path release = dir / fmt::format("test-release-{}", name);
  nlohmann::ordered_json j;
  j["correlation_id"] = correlation_id();
  j["phase"] = std::string(name);
  j["pid"] = static_cast<std::int64_t>(::getpid());
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << j.dump();
    // Closed by hand so that an error in the final flush shows up in the test of the stream; the
    // destructor would hide it.
    out.close();
    if (!out) return err(e2e_marker_error(process::os_error_text(errno == 0 ? EIO : errno)));
  }
  diag_log_line(fmt::format("E2E pause boundary reached: {}", name));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The release file is looked for before the clock, so one that is already there is honoured
    // even with a limit of zero. It is removed, or the next pause of that name would not wait.
    if (fsys::exists(release, ec)) {
      fs::remove_quietly(release);
      fs::remove_quietly(marker);
      return {};
    }
    if (std::chrono::steady_clock::now() - start >= limits.limit)
      return err(fmt::format("E2E pause boundary timed out: {}", name));
    std::this_thread::sleep_for(limits.poll);
  }
}

Result<StagedPackage> stage_master_package(const fsys::path& package, const fsys::path& data_dir) {
  if (data_dir.empty()) return err("stage master installer: the data folder lies outside every mapped drive");
  std::error_code ec;
  const fsys::path base = data_dir / std::string(kMasterStagingDir);
  // The checked copy is only as safe as the folders above it: only the administrators may change any of them,
  // or another user could swap the copy after the check.
  if (auto checked = admin_only_data_subfolder(base); !checked) return err("stage master installer: " + checked.error());
  // `mkdtemp` creates a folder with a new name that its owner alone can enter, and writes that
  // name over the X's in `tmpl`. That is why the paths below are built after the call.
  std::string tmpl = (base / "run-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const int e = errno;
    return os_failure(
        fmt::format("stage master installer: create {}: {}", windows_form(base), process::os_error_text(e)), e);
  }
  StagedPackage staged{tmpl, fsys::path(tmpl) / package.filename()};
  if (auto s = copy_into(package, staged.package, kMaxPackageBytes); !s) {
    // The caller has no `StagedPackage` yet and so nothing to clean up with; each failure from
    // here on removes the folder itself.
    fsys::remove_all(staged.dir, ec);
    return err("stage master installer: " + s.error(), s.error_code());
  }
  fsys::path sig = package;
  sig += ".sig";
  // The verification looks for the signature beside the package under the same name plus ".sig",
  // so it is copied along. Without one the check on the copy gives Missing, and the build setting
  // decides.
  if (fsys::exists(sig, ec)) {
    fsys::path staged_sig = staged.package;
    staged_sig += ".sig";
    if (auto s = copy_into(sig, staged_sig, kMaxSignatureFileBytes); !s) {
      fsys::remove_all(staged.dir, ec);
      return err("stage master installer: " + s.error(), s.error_code());
    }
  }
  ::chmod(staged.package.c_str(), 0700);
  return staged;
}

Result<MasterStepOutcome> install_master_step(const EventEmitter& app, const MasterStepContext& context, bool resume,
                                              bool update, const MasterStepOps& ops) {
  emit_progress(app, record(context, "Locating Varnex Desktop master\u2026", 0));

  const auto reboot_outcome = [&]() -> Result<MasterStepOutcome> {
    // The resume must be armed before the window asks for a restart; otherwise the machine could
    // restart with nothing set to continue the setup. If arming fails, the step fails instead of
    // reporting a restart.
    if (!ops.arm_master_reboot) return err("persist master reboot state: no resume arming in this build");
    if (auto s = ops.arm_master_reboot(); !s) return err("persist master reboot state: " + s.error());
    Progress p = record(context, "Restart required to finish installing Varnex Desktop. Resume armed.", 100);
    p.stage = "reboot";
    p.reboot_required = true;
    emit_progress(app, std::move(p));
    return MasterStepOutcome::RebootRequired;
  };
  // `resume` is used here alone: a run that already continues after a restart does not simulate
  // another, which would repeat forever.
  if (!resume && simulate_master_reboot_requested()) return reboot_outcome();

  if (auto s = e2e_pause_boundary(kPauseBeforeMaster, ops.pause); !s) return err(s.error());
  auto located = ops.locate();
  if (!located) return err(located.error());
  // Kept for the error messages, because the staged copy is gone by the time anyone reads them.
  const fsys::path original = *located;

  // What runs is the copy that was checked, in a folder nobody else can write: a package swapped beside the
  // installer after the check never runs.
  auto staged = stage_master_package(original, data_dir());
  if (!staged) return staged.failure();
  // Lives until the function returns, so the folder stays in place while the loop below waits for
  // the package running from it.
  StagingGuard guard{staged->dir};
  std::string why;
  // Called directly rather than through `check_master_integrity`, which would drop the reason.
  // `why` stays empty for a missing signature, so nothing extra is logged then.
  const SignatureCheck check = verify_master_signature(staged->package, kTargetVersion, ops.keys, &why);
  if (auto rejection = integrity_rejection(check, ops.signature_required)) {
    if (!why.empty()) diag_log_line("master integrity: " + why);
    return err(integrity_error(windows_form(original), *rejection));
  }
  diag_log_line(check == SignatureCheck::Verified
                    ? "master integrity: signature VERIFIED"
                    : "master integrity: unsigned debug/dev artifact accepted after PE validation");
  if (!is_valid_pe_payload(staged->package))
    return err("target master installer is not a valid PE payload: " + windows_form(original));

  const std::string path_text = windows_form(staged->package);
  emit_progress(app, record(context,
                            update ? "Updating " + path_text + " /S /UPDATE \u2026" : "Installing " + path_text + " /S \u2026",
                            0));
  ui_pace();
  const fsys::path live_log = master_live_log_path();
  if (!live_log.empty()) {
    // The new reader starts at offset 0, so a log left by an earlier run would be shown as the
    // progress of this one.
    fs::remove_quietly(live_log);
    std::error_code ec;
    fsys::create_directories(live_log.parent_path(), ec);
  }
  if (ops.before_start) ops.before_start(*staged);

  process::Command command(staged->package.string(), master_installer_args(update));
  auto child = process::spawn(command);
  if (!child) return err(master_launch_error(child.error()));

  const auto start = std::chrono::steady_clock::now();
  LiveLogReader reader;
  for (;;) {
    if (!live_log.empty()) pump_master_live_log(app, live_log, reader, context);
    auto ended = child->try_wait();
    if (!ended) return err("failed while waiting on master installer: " + ended.error());
    // The package can write between the read above and its end, so the log is read once more
    // before the exit code is judged.
    if (*ended) {
      // A code with its top bit set is printed as a negative number: 0xC0000005 appears as
      // -1073741819.
      const auto code = static_cast<std::int32_t>(**ended);
      if (!live_log.empty())
        pump_master_live_log(app, live_log, reader, context, std::chrono::steady_clock::now(), LivePump::Flush);
      diag_log_line(fmt::format("[master] live log: {} status lines read, {} shown", reader.lines, reader.shown));
      if (code == 0) {
        if (auto s = e2e_pause_boundary(kPauseAfterMaster, ops.pause); !s) return err(s.error());
        emit_progress(app, record(context, fmt::format("Master installed (exit {}).", code), 100));
        return MasterStepOutcome::Done;
      }
      // The Windows code for success with a restart still due, so it takes the restart path and
      // not the failure below.
      if (code == 3010) {
        diag_log_line("master installer returned 3010 (reboot required)");
        return reboot_outcome();
      }
      return err(fmt::format("master installer failed with exit code {}", code));
    }
    // Reached only while the package is still running, so one that ends just at the limit is
    // judged by its exit code. A late one is killed and then waited for, so that it has ended
    // before the guard deletes its folder.
    if (std::chrono::steady_clock::now() - start >= ops.run_limit) {
      (void)child->kill();
      (void)child->wait();
      return err(fmt::format("timed out after {}s waiting for the master installer to finish",
                             std::chrono::duration_cast<std::chrono::seconds>(ops.run_limit).count()));
    }
    std::this_thread::sleep_for(ops.poll);
  }
}

}  // namespace varnex::installer
