// The updater facility: built from the application's `updater` settings (one manifest endpoint, the minisign
// public key, the Windows install mode), it asks the endpoint whether a release above the running version exists,
// downloads that release's package into a folder only this program writes, checks the package's signature and
// the version the signature names, starts exactly the verified copy in the configured install mode and ends the
// program through the framework's exit with code 0. Pages have no command of it; the program drives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "framework/plugin.h"

namespace varnex::framework {

// The platform whose entry the facility reads in the endpoint's manifest.
inline constexpr const char* kUpdaterPlatformKey = "windows-x86_64";

// What the facility is built from: {"endpoints": [URL], "pubkey": base64 of a minisign public-key file,
// "windows": {"installMode": "passive"}}.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode = "passive";
};
Result<UpdaterConfig> read_updater_config(const nlohmann::json& settings);

// The arguments the package's installer is started with for an install mode: "passive" shows the installer's
// progress and asks nothing ("/PASSIVE"). Other modes are refused when the updater is built.
Result<std::vector<std::string>> install_mode_arguments(const std::string& mode);

// Limits of the facility's requests: the endpoint's manifest is small; a package may be large but must keep
// moving (at least min_bytes_per_second over every stall_limit), stay below its cap and be reached in a few
// redirects, so that no host can hold the update (and the machine's keep-awake) for ever.
struct UpdaterLimits {
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::chrono::milliseconds manifest_timeout{30000};
  std::uint64_t max_package_bytes = 2ull * 1024 * 1024 * 1024;
  std::chrono::milliseconds stall_limit{60000};
  std::uint64_t min_bytes_per_second = 1024;
  int max_redirects = 10;
  std::chrono::milliseconds connect_timeout{30000};
};

// A release above the running version, as the endpoint's manifest names it.
struct AvailableUpdate {
  std::string version;
  std::string url;        // the package
  std::string signature;  // base64 of its .minisig text
};

// Starts the verified installer copy without waiting for it; the default starts it in a session of its own with
// the standard streams on /dev/null.
using InstallerStarter = std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& args)>;
Status start_installer_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Removes what earlier runs left in the download folder: every "update-XXXXXX" folder in it (a download cut by
// a kill or a crash; a run removes its own folder when it fails). Only a folder that belongs to this user is
// swept: it is opened without following a link, made owner-only if it was not, and each leftover is removed as
// what it is, links inside never followed. A missing folder sweeps nothing. Answers how many were removed.
Result<std::size_t> sweep_stale_downloads(const std::filesystem::path& download_dir);

class Updater {
 public:
  // (length of the chunk just received, the download's announced length when the server sent one)
  using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

  struct Parts {
    UpdaterConfig config;
    std::string current_version;
    std::filesystem::path download_dir;  // made owner-only; each download gets a fresh folder in it
    std::string user_agent;
    std::function<void(int)> exit;  // the framework's exit
    InstallerStarter start = start_installer_detached;
    UpdaterLimits limits = {};
  };
  // Fails when the settings name no endpoint, the key does not read or the install mode is unknown.
  static Result<Updater> build(Parts parts);

  // GET of the endpoint. An error text, nothing (the endpoint's version is not above the running one, or the
  // manifest has no entry for this platform), or the release.
  Result<std::optional<AvailableUpdate>> check(std::stop_token stop = {}) const;

  // Downloads the package as the host stores it (Accept "application/octet-stream", the facility's User-Agent,
  // no Accept-Encoding: the bytes counted and verified are the bytes signed) into a fresh private folder,
  // reporting each chunk; checks its signature with the configured key on the written copy and that the
  // signature names `update.version`; starts that copy with the install mode's arguments and asks the framework
  // to exit with 0. A failure (status outside 200-299: "Download request failed with status: {}", a package over
  // the cap, longer or shorter than announced, a stall or a trickle, too many redirects, a cut, a bad signature,
  // a failed start) removes the folder and starts nothing.
  Status download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                              const std::function<void()>& on_download_finished, std::stop_token stop = {}) const;

  const std::string& current_version() const { return parts_.current_version; }

 private:
  explicit Updater(Parts parts, std::vector<std::string> install_args)
      : parts_(std::move(parts)), install_args_(std::move(install_args)) {}
  Parts parts_;
  std::vector<std::string> install_args_;
};

class UpdaterPlugin : public Plugin {
 public:
  // `download_dir` empty: "updates" in the application's data folder. The start sweeps it
  // (sweep_stale_downloads): no download is running yet.
  explicit UpdaterPlugin(std::filesystem::path download_dir = {}) : download_dir_(std::move(download_dir)) {}
  std::string name() const override { return "updater"; }
  bool initialize(Application& app) override;
  void shutdown(Application& app) override;
  // An updater from the application's settings, as they are when it is asked.
  Result<Updater> build() const;

 private:
  // The application while it runs; updaters built earlier reach its exit through this and nothing after.
  struct Live {
    std::mutex mutex;
    Application* app = nullptr;
  };
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
  std::filesystem::path download_dir_;
};

}  // namespace varnex::framework
