/*
 * Finds a newer version of the program, downloads its installer, verifies it and starts it. check
 * turns the endpoint's manifest into an offer, and download_and_install takes an offer through the
 * version test, a size-limited download into a fresh folder, the signature and the signed version
 * before anything is run. The plug-in builds an Updater from the application's settings and shares
 * live_ with its exit callback, so that neither touches the application after shutdown. Download
 * folders left by earlier runs are swept when the plug-in is initialized.
 */
#include "framework/plugins/updater.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "common/fs/fd.h"
#include "common/fs/private_dir.h"
#include "common/fs/walk.h"
#include "common/log/log.h"
#include "common/http/http_client.h"
#include "common/json/strict_json.h"
#include "common/minisign/minisign.h"
#include "common/process/cli.h"
#include "common/text/version.h"
#include "framework/app.h"

extern char** environ;

namespace varnex::framework {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kUpdaterLogTarget = "varnex_framework::plugins::updater";

using ::varnex::process::os_error_text;

std::string lower_ascii(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for a negative char, which bytes
  // above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The package's file name: the URL path's last segment when it is a plain name ending in ".exe", which is what
// the system starts as a program; anything else is refused rather than run under another name.
Result<std::string> package_file_name(const std::string& url) {
  // The query and fragment go first, so "/dl/App-1.2.EXE?v=2" ends as "App-1.2.EXE", and a slash
  // or dot inside a query cannot shift the result.
  std::string path = url.substr(0, url.find_first_of("?#"));
  const auto scheme = path.find("://");
  if (scheme != std::string::npos) {
    const auto slash = path.find('/', scheme + 3);
    // A URL with a host and no path gives an empty path; otherwise a host name ending in ".exe"
    // would pass for a file name.
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : lower_ascii(name.substr(dot + 1));
  // The extension is compared in lower case, so ".EXE" passes. A name without a dot has an empty
  // extension and is refused too.
  if (extension != "exe") return err(fmt::format("Unsupported update package format: .{}", extension));
  const bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                     std::all_of(name.begin(), name.end(), [](unsigned char c) {
                       return std::isalnum(c) || c == '.' || c == '_' || c == '-';
                     });
  // A name with the right extension that is not plain, such as "My%20App.exe", ".exe" or one over
  // 128 characters, is replaced by the fixed name, which then names the file in the download
  // folder.
  return plain ? name : std::string("update-setup.exe");
}

// Reads the file `path` (no link followed) through the verifier and returns the trusted comment.
Result<std::string> verify_file(const fsys::path& path, const minisign::PublicKey& key,
                                const minisign::Signature& signature) {
  auto verifier = minisign::StreamVerifier::start(key, signature);
  if (!verifier) return err("signature: " + verifier.error());
  fs::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return err("signature: cannot read the package: " + os_error_text(errno));
  if (const int e = verifier->update_from(in.get()); e != 0)
    return err("signature: cannot read the package: " + os_error_text(e));
  // The verdict on the signature comes only here, after the last byte; the updates before it
  // report read errors alone.
  auto comment = verifier->finish();
  if (!comment) return err("signature: " + comment.error());
  return comment;
}

// url and signature are either both set or both empty, since read_manifest refuses an entry that
// lacks one of them. Both empty means the manifest has no package for this platform.
struct ManifestEntry {
  std::string version;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// The endpoint's manifest as the facility reads it: `version` and, under the platform key, `url` and
// `signature` (other members are not the facility's).
Result<ManifestEntry> read_manifest(std::string_view body) {
  auto parsed = json::parse_strict(body, json::ParseOptions{{"platforms"}});
  if (!parsed) return err(parsed.error());
  const auto& doc = *parsed;
  if (!doc.is_object()) return err(json::invalid_type(doc, "a manifest object"));
  ManifestEntry out;
  auto version = doc.find("version");
  if (version == doc.end()) return err("missing field `version`");
  if (!version->is_string()) return err(json::invalid_type(*version, "a string"));
  out.version = version->get<std::string>();
  auto platforms = doc.find("platforms");
  // A manifest without platforms, or with a null there, is still valid: it gives a version and no
  // package.
  if (platforms == doc.end() || platforms->is_null()) return out;
  if (!platforms->is_object()) return err(json::invalid_type(*platforms, "a map"));
  auto entry = platforms->find(kUpdaterPlatformKey);
  if (entry == platforms->end()) return out;
  if (!entry->is_object()) return err(json::invalid_type(*entry, "a platform entry"));
  for (const char* field : {"url", "signature"}) {
    auto v = entry->find(field);
    if (v == entry->end()) return err(fmt::format("missing field `{}`", field));
    if (!v->is_string()) return err(json::invalid_type(*v, "a string"));
    (std::string_view(field) == "url" ? out.url : out.signature) = v->get<std::string>();
  }
  return out;
}

}  // namespace

// One bad endpoint refuses the whole list. The key is only checked to be text here and is decoded
// in Updater::build; an install mode that is not text is ignored, which leaves the config's
// default.
Result<UpdaterConfig> read_updater_config(const nlohmann::json& settings) {
  if (!settings.is_object()) return err("the updater has no settings");
  UpdaterConfig config;
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
    return err("the updater's settings name no endpoint");
  for (const auto& e : *endpoints) {
    if (!e.is_string() || e.get<std::string>().empty()) return err("an updater endpoint is not a URL text");
    config.endpoints.push_back(e.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) return err("the updater's settings name no public key");
  config.pubkey = pubkey->get<std::string>();
  auto windows = settings.find("windows");
  if (windows != settings.end() && windows->is_object()) {
    auto mode = windows->find("installMode");
    if (mode != windows->end() && mode->is_string()) config.install_mode = mode->get<std::string>();
  }
  return config;
}

// Any mode but "passive", an empty one included, is an error, so Updater::build fails before a
// download instead of the installer starting with arguments nobody chose.
Result<std::vector<std::string>> install_mode_arguments(const std::string& mode) {
  if (mode == "passive") return std::vector<std::string>{"/PASSIVE"};
  return err(fmt::format("unknown install mode \"{}\"", mode));
}

Status start_installer_detached(const fsys::path& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The installer gets /dev/null as its standard streams and inherits no other descriptor, so it
  // cannot keep this program's files, sockets or terminal in use after the exit.
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  // A session of its own: the installer outlives this program, which ends right after starting it.
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  const std::string path = program.string();
  // posix_spawn wants char* but does not change the strings; path and args must stay alive until
  // it returns. The null pointer ends the list.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attrs, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  // posix_spawn returns its error number instead of setting errno. Zero says only that the process
  // was started, not how the installation ends.
  if (rc != 0) return err(os_error_text(rc));
  // Not waited for by the program; reaped here so it never lingers as a zombie while this process lives.
  std::thread([pid] {
    // The thread owns a copy of pid because it outlives this call. A wait broken by a signal is
    // tried again; any other error ends the thread.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Settings that can be judged without the network fail here. The decoded key is used only as a
// test and is decoded again for each installation.
Result<Updater> Updater::build(Parts parts) {
  if (parts.config.endpoints.empty()) return err("the updater's settings name no endpoint");
  if (auto key = minisign::decode_public_key_base64(parts.config.pubkey); !key) return err(key.error());
  auto args = install_mode_arguments(parts.config.install_mode);
  if (!args) return err(args.error());
  if (parts.download_dir.empty()) return err("the updater has no download folder");
  return Updater(std::move(parts), std::move(args).value());
}

// An empty optional means there is nothing to install; an error means that could not be found out.
Result<std::optional<AvailableUpdate>> Updater::check(std::stop_token stop) const {
  const std::string& endpoint = parts_.config.endpoints.front();
  http::Request request;
  request.url = endpoint;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", parts_.user_agent}};
  request.timeout = parts_.limits.manifest_timeout;
  request.body_limit = parts_.limits.max_manifest_bytes;
  request.follow_redirects = true;
  request.max_redirects = parts_.limits.max_redirects;
  request.stop = stop;
  const auto response = http::send(request);
  // Tested before ok() so that the message names the server's answer when there was one.
  if (response.status != 0 && (response.status < 200 || response.status > 299))
    return err(fmt::format("the endpoint {} answered {} {}", endpoint, response.status, response.reason));
  if (!response.ok()) return err(fmt::format("the endpoint {} could not be read: {}", endpoint, response.error_text));
  auto manifest = read_manifest(response.body);
  if (!manifest) return err("the endpoint's manifest does not read: " + manifest.error());
  // The form is checked before the comparison, so version_less is not asked to order arbitrary
  // text.
  if (!text::read_exact_version(manifest->version))
    return err(fmt::format("the endpoint's manifest offers \"{}\", which is not a version of the form X.Y.Z",
                           manifest->version));
  // With 1.4.0 running, an offer of 1.4.0 or 1.3.9 ends here and 1.5.0 goes on.
  if (!text::version_less(parts_.current_version, manifest->version)) return std::optional<AvailableUpdate>();
  // A newer version with no package for this platform counts as no update, not as an error.
  if (!manifest->url || !manifest->signature) return std::optional<AvailableUpdate>();
  return std::optional<AvailableUpdate>(AvailableUpdate{manifest->version, *manifest->url, *manifest->signature});
}

// The version, key, signature and file name are checked before the disk or network is touched, so
// those refusals leave nothing behind. Once the folder exists, each error return goes through
// fail, which removes it.
Status Updater::download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                                     const std::function<void()>& on_download_finished, std::stop_token stop) const {
  // Nothing lower than or equal to the running version is installed, whoever asks.
  if (!text::version_less(parts_.current_version, update.version))
    return err(fmt::format("version {} is not above the running version {}", update.version,
                           parts_.current_version));
  auto key = minisign::decode_public_key_base64(parts_.config.pubkey);
  if (!key) return err(key.error());
  auto signature = minisign::decode_signature_base64(update.signature);
  if (!signature) return err(signature.error());
  auto name = package_file_name(update.url);
  if (!name) return err(name.error());

  if (auto made = fs::make_private_dir(parts_.download_dir); !made)
    return err("cannot make the download folder: " + made.error());
  std::string pattern = (parts_.download_dir / "update-XXXXXX").string();
  // mkdtemp replaces the X's in pattern itself, which is why the string is read again afterwards,
  // and makes the folder with mode 0700. sweep_stale_downloads recognizes folders by this shape,
  // so the two must change together.
  if (::mkdtemp(pattern.data()) == nullptr) return err("cannot make the download folder: " + os_error_text(errno));
  const fsys::path folder = pattern;
  const fsys::path package = folder / *name;
  auto fail = [&folder](std::string why) -> Status {
    // A failed removal is ignored so that the caller hears the first cause; the sweep at a later
    // start takes the leftover.
    std::error_code ignored;
    fsys::remove_all(folder, ignored);
    return err(std::move(why));
  };

  {
    // The enclosing block closes this descriptor before the installer starts, because Linux
    // refuses to run a file that is open for writing (ETXTBSY). The mode includes execute
    // permission for the same later start.
    fs::UniqueFd out(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out.valid()) return fail("cannot write the package: " + os_error_text(errno));
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    // Set by on_body just before it returns false, to keep the real cause of a transfer that it
    // stops itself.
    std::string refusal;
    http::Request request;
    request.url = update.url;
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", parts_.user_agent}};
    request.timeout = std::chrono::milliseconds(0);
    request.connect_timeout = parts_.limits.connect_timeout;
    request.stall_limit = parts_.limits.stall_limit;
    request.min_bytes_per_second = parts_.limits.min_bytes_per_second;
    request.follow_redirects = true;
    request.max_redirects = parts_.limits.max_redirects;
    // The body as stored: a decoded body would be counted against the encoded length and is not what was signed.
    request.decode_content = false;
    request.stop = stop;
    int status = 0;
    request.on_headers = [&](int s, const std::multimap<std::string, std::string>& headers) {
      status = s;
      auto length = headers.find("content-length");
      if (length != headers.end()) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(length->second.data(), length->second.data() + length->second.size(), value);
        // The whole text must be a number that fits: "10x" or an overflowing value leaves
        // announced empty, and then only the package limit bounds the size.
        if (ec == std::errc() && end == length->second.data() + length->second.size()) announced = value;
      }
    };
    request.on_body = [&](std::string_view piece) {
      if (status < 200 || status > 299) return true;  // an error page: read and dropped
      // An announced size over the limit is refused at the first piece, before a byte is written.
      if (announced && *announced > parts_.limits.max_package_bytes) {
        refusal = fmt::format("the package is {} bytes, over the limit of {} bytes", *announced,
                              parts_.limits.max_package_bytes);
        return false;
      }
      // Counted before the write, so a piece that goes over is never stored: with 100 bytes
      // announced and 90 received, a piece of 20 makes 110 and ends the transfer.
      received += piece.size();
      if (announced && received > *announced) {
        refusal = fmt::format("download: the package is longer than the {} bytes announced", *announced);
        return false;
      }
      if (received > parts_.limits.max_package_bytes) {
        refusal = fmt::format("the package is over the limit of {} bytes", parts_.limits.max_package_bytes);
        return false;
      }
      if (const int e = fs::write_all(out.get(), piece.data(), piece.size()); e != 0) {
        refusal = "cannot write the package: " + os_error_text(e);
        return false;
      }
      if (on_chunk) on_chunk(piece.size(), announced);
      return true;
    };
    const auto response = http::send(request);
    // Comes first, since the response would describe only a broken transfer and not why on_body
    // broke it.
    if (!refusal.empty()) return fail(refusal);
    // A redirect that was not followed to its end (the cap, a broken hop) fails as the transfer it cut.
    if (!response.ok() && response.status >= 300 && response.status <= 399)
      return fail("download: " + response.error_text);
    if (response.status != 0 && (response.status < 200 || response.status > 299))
      return fail(fmt::format("Download request failed with status: {} {}", response.status, response.reason));
    if (!response.ok()) return fail("download: " + response.error_text);
    // More than the announced size was refused in on_body, so this leaves only an exact match.
    if (announced && received < *announced)
      return fail(fmt::format("download: the package ended after {} of {} bytes", received, *announced));
    // Write errors the system has held back show up here, before the package is used.
    if (::fsync(out.get()) != 0) return fail("cannot write the package: " + os_error_text(errno));
  }
  // Tells the caller that the bytes are complete; the signature has not been checked yet and may
  // still refuse them.
  if (on_download_finished) on_download_finished();

  // What runs is the copy that was verified: the folder is this program's alone.
  auto comment = verify_file(package, *key, *signature);
  if (!comment) return fail(comment.error());
  // The manifest's version is not signed, but the trusted comment is. Without this test an old,
  // properly signed package could be offered as a newer one: a manifest saying 2.0.0 over a
  // package signed as 1.3.0 ends here.
  if (auto named = text::require_signed_version(*comment, update.version); !named)
    return fail("signature: " + named.error());
  if (auto started = parts_.start(package, install_args_); !started)
    return fail("cannot start the installer: " + started.error());
  // The folder stays on success because the installer runs from it; a later sweep removes it.
  if (parts_.exit) parts_.exit(0);
  return {};
}

// Returns how many folders were removed. A download folder that does not exist yet is a count of
// 0, not an error.
Result<std::size_t> sweep_stale_downloads(const fsys::path& download_dir) {
  // The checks and removals below go through this descriptor, so they concern the same folder even
  // if the path comes to name another one.
  fs::UniqueFd dir(::open(download_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return std::size_t{0};
    return err(fmt::format("cannot open {}: {}", download_dir.string(), os_error_text(errno)));
  }
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return err(fmt::format("cannot read {}: {}", download_dir.string(), os_error_text(errno)));
  if (st.st_uid != ::geteuid()) return err(fmt::format("{} belongs to another user", download_dir.string()));
  // Drops the group and other bits and keeps the rest: 0755 becomes 0700.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), st.st_mode & 07700) != 0)
    return err(fmt::format("cannot make {} owner-only: {}", download_dir.string(), os_error_text(errno)));

  // The names first, then the removals: the listing is not changed while it is read.
  const auto names = fs::names_at(dir.get());
  if (!names) return err(fmt::format("cannot list {}: {}", download_dir.string(), os_error_text(errno)));
  // Entries of any other shape stay: "update-a1B2c3" has 7 + 6 = 13 characters and matches,
  // "update-notes" has 12 and does not, nor does a plain file with a matching name.
  std::vector<std::string> stale;
  for (const std::string& name : *names) {
    // mkdtemp's names: "update-" and six letters or digits.
    if (name.size() == 13 && name.starts_with("update-") &&
        std::all_of(name.begin() + 7, name.end(), [](unsigned char c) { return std::isalnum(c); }) &&
        fs::own_kind_at(dir.get(), name) == S_IFDIR)
      stale.push_back(name);
  }
  std::size_t removed = 0;
  for (const auto& name : stale) {
    // The first failure ends the sweep; folders removed before it stay removed.
    if (auto gone = fs::remove_tree_at(dir.get(), name); !gone)
      return err(fmt::format("cannot remove {}: {}", (download_dir / name).string(), gone.error()));
    ++removed;
  }
  return removed;
}

bool UpdaterPlugin::initialize(Application& app) {
  // Held through the sweep: build needs the same mutex, so no Updater made by this plug-in can be
  // downloading into a folder that is being removed. A failed sweep is only logged and does not
  // stop the start.
  std::lock_guard lock(live_->mutex);
  live_->app = &app;
  if (download_dir_.empty()) download_dir_ = app.data_dir() / "updates";
  if (auto swept = sweep_stale_downloads(download_dir_); !swept)
    VLOG_WARN(kUpdaterLogTarget, "leftover update downloads stay: {}", swept.error());
  else if (*swept > 0)
    VLOG_INFO(kUpdaterLogTarget, "removed {} leftover update download folder(s)", *swept);
  return true;
}

// Taking the mutex waits for a build or exit callback that is using the application; later ones
// find the null pointer and leave it alone.
void UpdaterPlugin::shutdown(Application&) {
  std::lock_guard lock(live_->mutex);
  live_->app = nullptr;
}

Result<Updater> UpdaterPlugin::build() const {
  Updater::Parts parts;
  {
    // The settings are copied out under the lock, so the finished Updater needs the application
    // only for its exit.
    std::lock_guard lock(live_->mutex);
    if (!live_->app) return err("the application has ended");
    auto config = read_updater_config(live_->app->config().plugin_settings("updater"));
    if (!config) return err(config.error());
    parts.config = std::move(config).value();
    parts.current_version = live_->app->config().version;
    parts.download_dir = download_dir_;
  }
  parts.user_agent = fmt::format("varnex-updater/{}", VARNEX_FRAMEWORK_VERSION);
  // The exit is posted to the main thread; once the application has shut its plug-ins down nothing is asked.
  parts.exit = [live = live_](int code) {
    std::lock_guard lock(live->mutex);
    if (live->app) live->app->exit(code);
  };
  return Updater::build(std::move(parts));
}

}  // namespace varnex::framework
