/*
 * Downloads the VM image to a fixed place in the image folder, resuming from a partial file. The
 * URL and the destination are checked first, so a refusal there sends no progress record. The
 * opening record goes out next, then the step waits for the machine-wide download lock and passes
 * the work to download_resumable. During the download two paths lead to the screen: the reporter
 * for progress and the retry hook for the pauses between attempts.
 */
#include "installer/src/steps/image_download_step.h"

#include "common/text/strings.h"
#include "common/url/url.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/endpoints.h"
#include "installer/src/base/image_health.h"
#include "installer/src/base/machine_lock.h"
#include "installer/src/setup/phases.h"
#include "installer/src/setup/step_rules.h"

#include <fmt/format.h>

namespace varnex::installer {

// An empty path means that there is no usable place, and callers have to test for it. A relative
// path is turned down too, since it would depend on the working directory of the process.
std::filesystem::path image_download_path() {
  auto host = winapi::to_host_path(winapi::join_windows_path(image_dir(), kImageFileName));
  if (!host || !host->is_absolute()) return {};
  return *host;
}

std::string download_retry_message(std::uint32_t failed_attempt, std::string_view reason,
                                   std::chrono::milliseconds wait) {
  // The number shown is that of the coming attempt: failed_attempt 1 with a wait of 2500 ms reads
  // "Trying again in 2.5 s (attempt 2 of ...". Dividing by 1000.0 and not 1000 keeps the tenths.
  return fmt::format("The download was interrupted: {}. Trying again in {:.1f} s (attempt {} of {})\u2026",
                     loggable_message(reason), static_cast<double>(wait.count()) / 1000.0, failed_attempt + 1,
                     kMaxDownloadAttempts);
}

Status download_image_from(const EventEmitter& app, const StepContext& context, std::string_view url,
                           const DownloadOps& ops) {
  // The download is handed the URL as the rule read it, written out anew, never the text as given.
  auto parsed = url::parse(text::trim_ascii_space(url));
  if (!parsed || !image_url_allowed(*parsed)) return failure(insecure_image_url_error(url), FailureKind::Unusable);
  const std::string fetched = parsed->href();
  const auto destination = image_download_path();
  if (destination.empty())
    return failure(fmt::format("failed to create image directory {}: {}", image_dir(),
                               "the folder lies outside every mapped drive"),
                   FailureKind::Unusable);
  const auto windows = winapi::to_windows_path(destination);
  // The Windows form is for the log line only; the download itself uses the host path.
  const std::string shown = windows ? *windows : destination.string();
  diag_log_line(fmt::format("[downloader] downloading VM image from {} -> {}", url, shown));

  // Sent before the wait for the lock, so the screen already shows this step while another run
  // holds the download.
  Progress first = new_progress();
  first.phase = std::string(phase_id(Phase::DownloadImage));
  first.message = "Downloading Varnex VM image\u2026";
  first.percent = 0;
  first.step_index = context.step_index;
  first.step_total = context.step_total;
  first.overall_percent = overall_percent(context.step_index, context.step_total, 0);
  first.stage = context.repairing ? "repairing" : "installing";
  first.repairing = context.repairing;
  first.downloaded_bytes = 0;
  emit_progress(app, std::move(first));

  // One download into the partial file at a time, whichever process runs it: the lock lives in the admin-only
  // data folder, where no ordinary user can take it.
  const MachineLock lock = wait_for_machine_lock(kImageDownloadLock, kImageDownloadLockWait, [] {
    diag_log_line("[downloader] another installer run is downloading the VM image; waiting for it to finish");
  });
  if (lock.kind == MachineLock::Kind::Busy)
    return failure("timed out waiting for another installer run to finish downloading the VM image",
                   FailureKind::TimedOut);
  // Only Busy ends the step. When the lock is unavailable, the reason is logged and the download
  // goes on without it.
  if (lock.kind == MachineLock::Kind::Unavailable) diag_log_line("[downloader] download lock unavailable: " + lock.error);

  DownloadProgressReporter reporter(app, context);
  // While the downloader waits to try again the screen says why, with the bytes kept for the next attempt.
  DownloadOps with_notice = ops;
  // The hook refers to locals of this function, which works because download_resumable is called
  // before they go out of scope. The caller's own hook still runs first, and is tested because
  // calling an empty std::function throws.
  with_notice.retrying = [&](std::uint32_t attempt, const std::string& reason, std::chrono::milliseconds wait) {
    if (ops.retrying) ops.retrying(attempt, reason, wait);
    Progress p = step_record(context, std::string(phase_id(Phase::DownloadImage)),
                             download_retry_message(attempt, reason, wait), 0);
    p.error_class = "retryable";
    // The size is read from disk at each notice, so it shows what the partial file holds at that
    // moment.
    p.downloaded_bytes = partial_size(partial_path_for(destination));
    emit_progress(app, std::move(p));
  };
  // std::ref hands over this one reporter instead of a copy, so its state stays in a single
  // object.
  return download_resumable(fetched, destination, std::ref(reporter), with_notice);
}

// The resolved URL gets no exemption: it passes the same check in download_image_from as any
// other.
Status download_image_step(const EventEmitter& app, const StepContext& context, const DownloadOps& ops) {
  return download_image_from(app, context, resolved_image_url(), ops);
}

}  // namespace varnex::installer
