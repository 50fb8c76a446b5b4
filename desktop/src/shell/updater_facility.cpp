/*
 * Adapts the framework's updater to the client interface that the update service calls. The
 * facility holds a build function; each call to it builds a fresh updater and wraps it in a
 * client, which then passes the approved release, the progress callback and the stop token
 * through.
 */
#include "desktop/src/shell/updater_facility.h"

#include <memory>
#include <optional>
#include <utility>

namespace varnex::desktop::shell {
namespace {

namespace fw = varnex::framework;

// Installs the approved release as it stands: the facility's own manifest request is not made.
class FrameworkUpdater : public services::auto_updater::UpdaterClient {
 public:
  explicit FrameworkUpdater(fw::Updater updater) : updater_(std::move(updater)) {}
  Status download_and_install(const services::auto_updater::ApprovedUpdate& update, const ChunkCallback& on_chunk,
                              std::stop_token stop) override {
    // Version, address and signature all come from the approved update, so the three stay matched
    // to one release.
    return updater_.download_and_install(fw::AvailableUpdate{update.version, update.url, update.signature}, on_chunk,
                                         {}, stop);
  }

 private:
  fw::Updater updater_;
};

}  // namespace

services::auto_updater::UpdaterFacility framework_updater_facility(std::function<Result<fw::Updater>()> build) {
  return services::auto_updater::UpdaterFacility{
      [build = std::move(build)]() -> Result<std::shared_ptr<services::auto_updater::UpdaterClient>> {
        auto built = build();
        // A failed build is returned as the facility's own error, and no client is made.
        if (!built) return err(built.error());
        return std::shared_ptr<services::auto_updater::UpdaterClient>(
            std::make_shared<FrameworkUpdater>(std::move(built).value()));
      }};
}

}  // namespace varnex::desktop::shell
