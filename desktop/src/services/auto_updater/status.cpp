/*
 * Turns update statuses from and into JSON, keeps the latest one and announces it to the web
 * interface. Incoming JSON is measured before the record reader builds a snapshot from it;
 * outgoing snapshots pass from the broadcast functions to the registered state's publish, which
 * stores first and emits second. One mutex guards the stored snapshot, the prompt flag and the
 * store number, the other guards the emission and its number, and the two are never held together.
 * The state must be registered before the first broadcast.
 */
#include "desktop/src/services/auto_updater/status.h"

#include <fmt/format.h>

#include <utility>

namespace varnex::desktop::services::auto_updater {

using utils::AppHandle;

const json::RecordReader<UpdateProgressSnapshot>& update_progress_reader() {
  static const auto r = json::record<UpdateProgressSnapshot>(
      "UpdateProgressSnapshot", json::required("percentage", &UpdateProgressSnapshot::percentage),
      json::required("downloadedBytes", &UpdateProgressSnapshot::downloaded_bytes),
      json::optional("totalBytes", &UpdateProgressSnapshot::total_bytes));
  return r;
}

const json::RecordReader<UpdateStatusSnapshot>& update_status_reader() {
  using S = UpdateStatusSnapshot;
  // Built on the first call and shared by later ones; the order of the fields here is also the
  // order of positions in the array form, so moving a line changes what an array means.
  static const auto r = json::record<S>(
      "UpdateStatusSnapshot", json::required("phase", &S::phase),
      json::required("currentVersion", &S::current_version), json::optional("newVersion", &S::new_version),
      json::optional("updateMode", &S::update_mode), json::optional("notes", &S::notes),
      json::optional("progress", &S::progress, json::ReadFn<UpdateProgressSnapshot>(update_progress_reader())),
      json::optional("error", &S::error), json::optional("installPackageUrl", &S::install_package_url),
      json::optional("installPackageSignature", &S::install_package_signature),
      json::optional("blocking", &S::blocking));
  return r;
}

Result<UpdateStatusSnapshot> read_update_status_argument(const json::Json& value) {
  // The replace handler substitutes invalid UTF-8 where the default would throw, so a badly
  // encoded text still gets measured.
  const std::size_t size = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  // A record of exactly 65536 bytes passes and one of 65537 is refused.
  if (size > kMaxStatusRecordBytes)
    return err(fmt::format("the update status record is {} bytes long, over the limit of {} bytes", size,
                           kMaxStatusRecordBytes));
  return update_status_reader().read(value);
}

std::optional<UpdateStatusSnapshot> AutoUpdaterState::last_status() const {
  std::lock_guard lock(mutex_);
  return last_status_;
}

bool AutoUpdaterState::prompt_accepted() const {
  std::lock_guard lock(mutex_);
  return prompt_accepted_;
}

void AutoUpdaterState::set_prompt_accepted(bool accepted) {
  std::lock_guard lock(mutex_);
  prompt_accepted_ = accepted;
}

bool AutoUpdaterState::take_prompt_accepted() {
  std::lock_guard lock(mutex_);
  // Testing and clearing under one lock lets a single acceptance start at most one update.
  return std::exchange(prompt_accepted_, false);
}

void AutoUpdaterState::publish(const AppHandle& app, const UpdateStatusSnapshot& snapshot) {
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = ++stored_;
    last_status_ = snapshot;
  }
  std::lock_guard order(emit_mutex_);
  // If stores 1 and 2 race and 2 takes this lock first, emitted_ becomes 2 and store 1 returns
  // here unsent; its snapshot had already been replaced in last_status_.
  if (number < emitted_) return;  // a later store is out already: this one would replace it on the page
  emitted_ = number;
  ipc_emit(app, std::string(kUpdateStatusEvent), snapshot);
}

std::shared_ptr<AutoUpdaterState> updater_state(const AppHandle& app) { return app.state().get<AutoUpdaterState>(); }

void broadcast_update_status(const AppHandle& app, const UpdateStatusSnapshot& snapshot) {
  updater_state(app)->publish(app, snapshot);
}

void broadcast_update_error(const AppHandle& app, const std::string& current_version, const UpdateManifest& manifest,
                            const std::string& mode_label, const std::string& error, std::optional<bool> blocking,
                            bool silent) {
  // Returning before publish leaves the stored status untouched as well as sending no event.
  if (silent) return;
  UpdateStatusSnapshot s;
  s.phase = "error";
  s.current_version = current_version;
  s.new_version = manifest.version;
  s.update_mode = mode_label;
  s.notes = manifest.notes;
  s.error = error;
  s.blocking = blocking;
  broadcast_update_status(app, s);
}

void to_json(nlohmann::ordered_json& j, const UpdateProgressSnapshot& p) {
  j = nlohmann::ordered_json::object();
  j["percentage"] = p.percentage;
  j["downloadedBytes"] = p.downloaded_bytes;
  // Unlike the status's optional fields, an unknown total is written as null, so the key is
  // present in each progress object.
  j["totalBytes"] = utils::value_or_null(p.total_bytes);
}

void to_json(nlohmann::ordered_json& j, const UpdateStatusSnapshot& p) {
  j = nlohmann::ordered_json::object();
  j["phase"] = p.phase;
  j["currentVersion"] = p.current_version;
  utils::put_if_present(j, "newVersion", p.new_version);
  utils::put_if_present(j, "updateMode", p.update_mode);
  utils::put_if_present(j, "notes", p.notes);
  utils::put_if_present(j, "progress", p.progress);
  utils::put_if_present(j, "error", p.error);
  utils::put_if_present(j, "installPackageUrl", p.install_package_url);
  utils::put_if_present(j, "installPackageSignature", p.install_package_signature);
  utils::put_if_present(j, "blocking", p.blocking);
}

}  // namespace varnex::desktop::services::auto_updater
