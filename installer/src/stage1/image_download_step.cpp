/*
 * Turns an image URL into a resumable download. The URL is parsed and held against the allow rule,
 * the destination folder is mapped to a host path, one progress event at zero percent goes out,
 * and the downloader then runs with a reporter for the later events. A refused URL or an unmapped
 * folder returns before the log line and before the first event.
 */
#include "installer/src/stage1/image_download_step.h"

#include "common/text/strings.h"
#include "common/url/url.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "installer/src/shell/diag_log.h"
#include "installer/src/shell/endpoints.h"
#include "installer/src/shell/image_health.h"
#include "installer/src/stage1/phases.h"
#include "installer/src/stage1/step_rules.h"

#include <fmt/format.h>

namespace varnex::installer {

// An empty path means that the image folder has no absolute host path; test for it before use.
std::filesystem::path image_download_path() {
  auto host = winapi::to_host_path(winapi::join_windows_path(image_dir(), kImageFileName));
  if (!host || !host->is_absolute()) return {};
  return *host;
}

Status download_image_from(const EventEmitter& app, const StepContext& context, std::string_view url,
                           const DownloadOps& ops) {
  // The download is handed the URL as the rule read it, written out anew, never the text as given.
  auto parsed = url::parse(text::trim_ascii_space(url));
  if (!parsed || !image_url_allowed(*parsed)) return err(insecure_image_url_error(url));
  const std::string fetched = parsed->href();
  const auto destination = image_download_path();
  if (destination.empty())
    return err(fmt::format("failed to create image directory {}: {}",
                           image_dir(),
                           "the folder lies outside every mapped drive"));
  // The log prefers the Windows form of the path and falls back to the host form when there is
  // none.
  const auto windows = winapi::to_windows_path(destination);
  const std::string shown = windows ? *windows : destination.string();
  diag_log_line(fmt::format("[downloader] downloading VM image from {} -> {}", url, shown));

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

  DownloadProgressReporter reporter(app, context);
  // std::ref passes this one reporter instead of a copy, so anything it keeps between calls stays
  // in one object.
  return download_resumable(fetched, destination, std::ref(reporter), ops);
}

Status download_image_step(const EventEmitter& app, const StepContext& context, const DownloadOps& ops) {
  return download_image_from(app, context, resolved_image_url(), ops);
}

}  // namespace varnex::installer
