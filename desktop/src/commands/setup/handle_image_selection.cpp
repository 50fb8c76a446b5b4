/*
 * Saves the user's image choice to the settings store and reads it back, and offers both
 * operations as command rows. A save checks for a signed-in user, makes a new instance name,
 * writes five keys under the runtime-records lock and then hands over to the setup pipeline, which
 * is touched only once every write has succeeded. The read goes by the stored image key and adds
 * the GPU flag. The two paths share nothing but the store and its key names.
 */
#include "desktop/src/commands/setup/handle_image_selection.h"

#include "common/log/log.h"
#include "desktop/src/commands/setup/create_runtime_gateway.h"
#include "desktop/src/commands/setup/setup_identifiers.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/utils/runtime_records.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::commands::setup {

using utils::AppHandle;

Result<std::string> save_image_selection(const AppHandle& app, const UserInfoState& users,
                                         const ImageSelection& selection) {
  VLOG_INFO(kImageSelectionLogTarget, "{}", log::kBlockRule);
  VLOG_INFO(kImageSelectionLogTarget, "Image selection saved: {}", selection.docker_image_id);
  VLOG_INFO(kImageSelectionLogTarget, "Is GPU: {}", selection.is_gpu);
  VLOG_INFO(kImageSelectionLogTarget, "Size: {} GB (compressed: {} GB)", selection.size_gb,
            selection.compressed_size_gb);
  VLOG_INFO(kImageSelectionLogTarget, "{}", log::kBlockRule);

  if (!users.signed_in_user()) {
    VLOG_WARN(kImageSelectionLogTarget,
              "[handle_image_selection] Missing auth token (surface=image_selection) — save_image_selection called "
              "pre-auth");
    telemetry::emit_event("auth_missing_token", {telemetry::attr("surface", "image_selection")},
                          telemetry::EventResult::error("missing"));
    return err(std::string(kMissingAuthToken));
  }

  const std::string instance_name = generate_instance_name();
  VLOG_INFO(kImageSelectionLogTarget, "Instance name: {}", instance_name);
  // The array order is the write order. Each write is a save of its own, so if the third fails,
  // the new name and image are already stored, the sizes keep their earlier values, and the return
  // skips the pipeline.
  const std::pair<const char*, nlohmann::json> writes[] = {
      {"instance_name", instance_name},
      {services::kSelectedImageKey, selection.docker_image_id},
      {"selected_is_gpu", selection.is_gpu},
      {"selected_image_size_gb", selection.size_gb},
      {"selected_image_compressed_size_gb", selection.compressed_size_gb},
  };
  {
    // A sign-out wipe under way (after a reset, say) would otherwise remove the choice just made.
    const auto records = utils::lock_runtime_records();
    // The lock spans the whole loop and ends with this block, so it is no longer held when the
    // pipeline is woken.
    for (const auto& [key, value] : writes) {
      if (auto written = utils::store_set(app, key, value); !written) return err(written.error());
    }
  }
  VLOG_INFO(kImageSelectionLogTarget, "✓ Image selection saved to store");

  // The wake-up first: a run waiting for the choice goes on; spawn_if_idle then starts one only if none exists.
  if (auto pipeline = app.state().try_get<services::SetupPipeline>()) {
    // Reached only when a pipeline is registered in the app state; without one the choice is still
    // saved and the command still succeeds.
    pipeline->notify_image_selected();
    pipeline->spawn_if_idle(app);
  }
  return "Image selection saved: " + selection.docker_image_id;
}

Result<nlohmann::ordered_json> get_stored_image_selection(const AppHandle& app) {
  auto image = utils::store_get(app, services::kSelectedImageKey);
  if (!image) return err(image.error());
  // The order of the tests matters: the optional must hold a value before its type is asked, and
  // get_ref throws on a value that is not a string.
  if (!*image || !(*image)->is_string() || (*image)->get_ref<const std::string&>().empty()) {
    VLOG_INFO(kImageSelectionLogTarget, "No stored image selection found");
    return nlohmann::ordered_json(nullptr);
  }
  const std::string reference = (*image)->get<std::string>();
  auto gpu = utils::store_get(app, "selected_is_gpu");
  if (!gpu) return err(gpu.error());
  // Anything but a stored JSON true counts as false, so a missing key or the string "true" gives
  // false and not an error.
  const bool is_gpu = *gpu && (*gpu)->is_boolean() && (*gpu)->get<bool>();
  VLOG_INFO(kImageSelectionLogTarget, "Found stored image selection: {} (gpu: {})", reference, is_gpu);
  // ordered_json keeps insertion order, so docker_image_id comes before is_gpu in the answer.
  nlohmann::ordered_json out;
  out["docker_image_id"] = reference;
  out["is_gpu"] = is_gpu;
  return out;
}

std::vector<CommandRow> image_selection_rows() {
  std::vector<CommandRow> rows;
  // The args entries line up by position with the lambda's parameters. The indexes in show count
  // from zero with the app first, so 1 is the image and 2 the GPU flag.
  rows.push_back(command({"save_image_selection", Form::Async, kImageSelectionLogTarget},
                         args(arg::app(), arg::text("dockerImageId"), arg::boolean("isGpu"), arg::f64("sizeGb"),
                              arg::f64("compressedSizeGb"), arg::state<UserInfoState>("userInfoState")),
                         logs(show<1>("docker_image_id"), show<2>("is_gpu")),
                         [](AppHandle app, std::string image, bool gpu, double size, double compressed,
                            std::shared_ptr<UserInfoState> users) {
                           // The braces fill ImageSelection by field order. Both sizes are
                           // doubles, so swapping them would still compile.
                           return save_image_selection(app, *users, {std::move(image), gpu, size, compressed});
                         }));
  rows.push_back(command({"get_stored_image_selection", Form::Async, kImageSelectionLogTarget}, args(arg::app()),
                         logs(), [](AppHandle app) { return get_stored_image_selection(app); }));
  return rows;
}

}  // namespace varnex::desktop::commands::setup
