// The body of the stage-1 phase `download_image`: fetches the runtime image from the configured URL into the
// image folder with the resumable downloader, and feeds the window's download screen with progress records
// (bytes, total, speed, time left). It writes no registry value and does not judge the image afterwards: the
// next machine probe does.
#pragma once

#include "common/result.h"
#include "installer/src/steps/downloader.h"
#include "installer/src/setup/progress.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnex::installer {

inline constexpr std::string_view kImageFileName = "varnex-vm.wsl.gz";
// How long a run waits for another run's download of the image to end before it gives up (a retryable failure).
inline constexpr std::chrono::minutes kImageDownloadLockWait{30};

// <installer data folder>\shared\varnex-vm.wsl.gz on the host; empty when the data folder lies outside every
// mapped drive.
std::filesystem::path image_download_path();

// What the download screen says while the downloader waits to try again: why the attempt failed and when the
// next one starts.
std::string download_retry_message(std::uint32_t failed_attempt, std::string_view reason,
                                   std::chrono::milliseconds wait);

// Success, the insecure-URL refusal, or the downloader's final error text unchanged.
Status download_image_step(const EventEmitter& app, const StepContext& context,
                           const DownloadOps& ops = default_download_ops());
// The same with the URL given (the step itself takes `resolved_image_url()`).
Status download_image_from(const EventEmitter& app, const StepContext& context, std::string_view url,
                           const DownloadOps& ops = default_download_ops());

}  // namespace varnex::installer
