/*
 * Turns a folder of image archives into images in the engine and a PreloadOutcome that says how it
 * went. preload_images works through its checks from cheap to costly: the variable, the folder,
 * the archive list, then the engine connection, and each failed check ends the run with one log
 * line. After that load_archive sends the archives one by one, and an error there only raises a
 * counter. The outcome is then read by preload_stage_result for telemetry and by
 * log_preload_summary for the pipeline's log.
 */
#include "desktop/src/local_runtime/image_preload.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/local_runtime/windows/installer_files.h"
#include "common/app_folders/paths.h"

namespace varnex::desktop::local_runtime {
namespace {

using utils::AppHandle;

// Binary megabytes: an archive of 52,428,800 bytes is logged as 50.0 MB.
constexpr double kBytesPerMb = 1024.0 * 1024.0;

// Holds the whole archive in memory, so the process needs at least the archive's size free. Binary
// mode matters on Windows, where text mode would alter line-end bytes inside the tar.
Result<std::string> read_archive(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(fmt::format("read {}: {}", path.string(), std::generic_category().message(errno)));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(fmt::format("read {}: {}", path.string(), std::generic_category().message(errno)));
  return bytes;
}

// Loads one archive; nothing, or the archive's error text.
Status load_archive(const docker::DockerClient& client, const std::filesystem::path& path) {
  // Started before the file is read, so the logged time and rate cover disk reading as well as the
  // engine's work.
  const auto started = std::chrono::steady_clock::now();
  auto bytes = read_archive(path);
  if (!bytes) return err(bytes.error());
  // Taken now because the bytes are moved into the request below and are gone afterwards.
  const double size_mb = static_cast<double>(bytes->size()) / kBytesPerMb;
  VLOG_INFO(kImagePreloadLogTarget, "[ImagePreload] importing {} ({:.1f} MB) via Docker /images/load …", path.string(),
            size_mb);

  // Both are filled by the callback: the last non-blank progress line for the closing log entry,
  // and the error the engine sends inside its stream.
  std::optional<std::string> last_status;
  std::optional<std::string> reported;
  auto streamed = client.load_image(std::move(bytes).value(), {}, [&](docker::LoadImageInfo&& message) {
    const std::optional<std::string>& line = message.stream ? message.stream : message.status;
    if (line) {
      const std::string trimmed(text::trim_ascii_space(*line));
      if (!trimmed.empty()) {
        VLOG_DEBUG(kImagePreloadLogTarget, "[ImagePreload] {}", trimmed);
        last_status = trimmed;
      }
    }
    // Tested after the progress text, so a message carrying both still has its line logged.
    if (message.error) {
      reported = *message.error;
      return false;
    }
    return true;
  });
  // Checked before the stream's own result, so the engine's explanation wins over whatever
  // load_image returns once the callback has answered false.
  if (reported) return err(fmt::format("Docker reported error: {}", *reported));
  if (!streamed) return err(fmt::format("import_image stream error: {}", streamed.error()));

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The floor of one millisecond avoids a division by zero: 50 MB in 4 s gives 12.5 MB/s, and 50
  // MB in 0 s gives 50000.
  const double rate = size_mb / std::max(seconds, 0.001);
  VLOG_INFO(kImagePreloadLogTarget, "[ImagePreload] {} loaded in {:.1f}s ({:.1f} MB/s){}", path.string(), seconds, rate,
            last_status ? fmt::format(" — final status: {}", *last_status) : std::string());
  return {};
}

// Makes a client of its own so that the long kPreloadRequestTimeout applies to these requests.
// When no endpoint is resolved, the address is built from the fallback host and the runtime's
// port.
Result<docker::DockerClient> preload_client(const platform::RuntimeState& runtime) {
  const std::uint16_t port = runtime.dockerd_port();
  const auto resolved = platform::resolve_docker_endpoint(port);
  std::string url;
  if (const auto* endpoint = std::get_if<platform::DockerEndpoint>(&resolved)) {
    url = endpoint->url;
  } else {
    url = platform::format_docker_host_url(std::get<platform::DockerFallback>(resolved).host, port);
  }
  docker::ClientOptions options;
  options.request_timeout = kPreloadRequestTimeout;
  return docker::DockerClient::connect(url, options);
}

}  // namespace

std::optional<std::filesystem::path> preload_dir_from_env() {
  const char* value = std::getenv(kPreloadDirVariable);
  // The null test has to come first, since the other two read the string.
  if (!value || !text::is_valid_utf8(value) || text::trim_ascii_space(value).empty()) return std::nullopt;
  return app_folders::host_path(value);
}

PreloadOutcome preload_images(const AppHandle& app) {
  const auto dir = preload_dir_from_env();
  if (!dir) {
    VLOG_DEBUG(kImagePreloadLogTarget, "[ImagePreload] {} not set — skipping preload (production behaviour)",
               kPreloadDirVariable);
    return {PreloadOutcome::Kind::NotConfigured};
  }
  std::error_code ec;
  // The error_code overload does not throw, so a folder that cannot be examined counts as
  // Unavailable, like a missing one.
  if (!std::filesystem::is_directory(*dir, ec)) {
    VLOG_WARN(kImagePreloadLogTarget, "[ImagePreload] {}={} does not exist or is not a directory — skipping preload",
              kPreloadDirVariable, dir->string());
    return {PreloadOutcome::Kind::Unavailable};
  }
  auto archives = local_runtime::windows::list_tar_files(*dir);
  if (!archives) {
    VLOG_WARN(kImagePreloadLogTarget, "[ImagePreload] failed to enumerate tars in {}: {} — skipping preload",
              dir->string(), archives.error());
    return {PreloadOutcome::Kind::Unavailable};
  }
  if (archives->empty()) {
    VLOG_INFO(kImagePreloadLogTarget, "[ImagePreload] no *.tar files in {} — nothing to preload", dir->string());
    return {PreloadOutcome::Kind::NoArchives};
  }
  VLOG_INFO(kImagePreloadLogTarget, "[ImagePreload] found {} tar file(s) in {} — connecting to Docker for import",
            archives->size(), dir->string());
  // Reached only with at least one archive in hand, so an empty folder needs no engine. The app
  // must already manage a RuntimeState, because the pointer is dereferenced unchecked.
  auto client = preload_client(*platform::runtime_state(app));
  if (!client) {
    VLOG_WARN(kImagePreloadLogTarget, "[ImagePreload] failed to connect to Docker (preload skipped): {}",
              client.error());
    return {PreloadOutcome::Kind::Unavailable};
  }

  // Ran means archives were tried, even if they all fail; loaded plus failed ends up equal to the
  // number of archives.
  PreloadOutcome outcome{PreloadOutcome::Kind::Ran};
  for (const auto& path : archives.value()) {
    // Telemetry gets the bare file name, while the log lines carry the full path.
    const std::string name =
        path.has_filename() ? text::decode_utf8_lossy(path.filename().string()) : std::string("unknown");
    auto event = telemetry::EventTimer::start("image_preload", {telemetry::attr("tar", name)});
    if (auto loaded = load_archive(client.value(), path); loaded) {
      VLOG_INFO(kImagePreloadLogTarget, "[ImagePreload] loaded {} successfully", path.string());
      outcome.loaded += 1;
      std::move(event).finish(telemetry::EventResult::ok());
    } else {
      VLOG_WARN(kImagePreloadLogTarget, "[ImagePreload] failed to load {} (continuing without preload): {}",
                path.string(), loaded.error());
      outcome.failed += 1;
      std::move(event).finish(telemetry::EventResult::error("load_failed"));
    }
  }
  return outcome;
}

// One loaded archive is enough for ok: loaded=1 failed=1 passes, loaded=0 failed=1 gives
// all_failed. Unavailable gives dir_missing whichever step produced it: folder check, listing or
// connection.
telemetry::EventResult preload_stage_result(const PreloadOutcome& outcome) {
  switch (outcome.kind) {
    case PreloadOutcome::Kind::Unavailable:
      return telemetry::EventResult::error("dir_missing");
    case PreloadOutcome::Kind::Ran:
      if (outcome.failed > 0 && outcome.loaded == 0) return telemetry::EventResult::error("all_failed");
      return telemetry::EventResult::ok();
    default:
      return telemetry::EventResult::ok();
  }
}

void log_preload_summary(const PreloadOutcome& outcome) {
  if (outcome.kind != PreloadOutcome::Kind::Ran) return;
  VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Image preload finished: loaded={} failed={}",
            outcome.loaded, outcome.failed);
}

}  // namespace varnex::desktop::local_runtime
