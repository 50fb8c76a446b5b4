/*
 * Runs the updater through its whole course against a local update host and looks at what is left
 * on disk. In the fixture's tests a package is made and signed on the host, offered through a
 * published manifest or handed over directly as a release, then downloaded and installed. Three
 * traces tell the outcome: the record the started installer writes, the exit codes the fixture
 * collects, and the entries left in the download folder. A refused release must leave all three
 * empty. Reading the settings and sweeping leftovers are tested without the host.
 */
#include "framework/plugins/updater.h"

#include <gtest/gtest.h>

#include "common/http/http_client.h"
#include "common/testing/eventually.h"
#include "common/testing/file_text.h"
#include "common/testing/minisign_tools.h"
#include "common/testing/service_process.h"
#include "common/testing/temp_dir.h"

namespace varnex::framework {
namespace {

using ::varnex::testing_support::read_text;

namespace ts = varnex::testing_support;
namespace fsys = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The facility against the service stand-in's update host, with packages the stand-in makes and signs with the
// build's key; the installer stand-in records each start in the test's folder.
class UpdaterTest : public ts::ServiceSuite {
 protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running. The reset matters because several
    // tests count the requests logged for a path and expect an exact number.
    ASSERT_TRUE(service_->running());
    service_->reset();
  }

  // Builds the facility as an application would, but with a running version and limits the test
  // picks. The default 3.0.17 lies below the 3.1.0 that the packages here carry, so an update is
  // on offer unless a test says otherwise.
  Updater updater(const std::string& current = "3.0.17", UpdaterLimits limits = {}) {
    Updater::Parts parts;
    parts.config.endpoints = {service_->url("/windows/v3/latest.json")};
    // The setting holds the whole text of the public-key file wrapped in base64, not just the key
    // line inside it.
    parts.config.pubkey = ts::base64(ts::build_update_key().public_text());
    parts.current_version = current;
    parts.download_dir = downloads();
    parts.user_agent = "varnex-updater/test";
    // Records the code instead of ending the process, so a test can go on after an install. The
    // callback holds the fixture's pointer, so the updater must not outlive the test.
    parts.exit = [this](int code) { exits_.push_back(code); };
    parts.limits = limits;
    auto built = Updater::build(std::move(parts));
    EXPECT_TRUE(built) << built.error();
    return std::move(built).value();
  }
  fsys::path downloads() const { return dir_.path() / "updates"; }
  fsys::path starts() const { return dir_.path() / "starts.tsv"; }

  // A package on the stand-in: {url, signature, size}.
  json package(const std::string& name, json extra = json::object()) {
    json body = {{"name", name}, {"version", "3.1.0"}, {"recordTo", starts().string()},
                 {"secretKey", ts::build_update_key().secret_key.string()}};
    // Keys in `extra` replace defaults of the same name and add the others. A nested object such
    // as `delivery` is replaced whole, not merged.
    body.update(extra);
    return service_->post("update/package", body);
  }
  void publish(const json& manifest) { service_->post("update/manifest", {{"manifest", manifest}}); }
  // The platform key is spelled out rather than taken from kUpdaterPlatformKey, so changing that
  // constant makes these tests fail instead of following along.
  json manifest(const std::string& version, const json& pkg) {
    return {{"version", version}, {"pubDate", "2026-12-01T00:00:00Z"},
            {"platforms", {{"windows-x86_64", {{"url", pkg["url"]}, {"signature", pkg["signature"]}}}}}};
  }
  // Counts every entry in the download folder, whatever its name. The folder may not exist when a
  // release is refused early, and iterating over a missing folder would throw, hence the check
  // first.
  std::size_t leftover_downloads() const {
    std::error_code ec;
    if (!fsys::exists(downloads(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fsys::directory_iterator(downloads()), fsys::directory_iterator()));
  }

  ts::TempDir dir_;
  // Codes passed to the exit callback, in order. GoogleTest makes a new fixture for each test, so
  // this and the folder above start empty.
  std::vector<int> exits_;
};

TEST(UpdaterSettings, ReadFromTheApplicationsUpdaterEntry) {
  auto config = read_updater_config(
      {{"endpoints", {"http://localhost:3000/windows/v3/latest.json"}}, {"pubkey", "a2V5"}, {"windows", {{"installMode", "passive"}}}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->endpoints, std::vector<std::string>{"http://localhost:3000/windows/v3/latest.json"});
  EXPECT_EQ(config->install_mode, "passive");
  EXPECT_FALSE(read_updater_config(json::object()));
  // An empty endpoint list is refused like a missing one.
  EXPECT_FALSE(read_updater_config({{"endpoints", json::array()}, {"pubkey", "a2V5"}}));
  EXPECT_EQ(*install_mode_arguments("passive"), std::vector<std::string>{"/PASSIVE"});
  EXPECT_FALSE(install_mode_arguments("quiet"));
  Updater::Parts parts;
  // Reading the settings accepts this key as plain text; its form is checked only when the updater
  // is built.
  parts.config = *config;  // "a2V5" is no minisign key
  parts.download_dir = "/tmp/x";
  EXPECT_FALSE(Updater::build(parts));
}

TEST_F(UpdaterTest, CheckFindsOnlyAReleaseAboveTheRunningVersion) {
  const json pkg = package("Varnex_3.1.0_x64-setup.exe");
  publish(manifest("3.1.0", pkg));
  auto found = updater().check();
  ASSERT_TRUE(found) << found.error();
  // Two layers: the result tells whether the check worked, the optional inside it whether there is
  // something to install.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "3.1.0");
  EXPECT_EQ((*found)->url, pkg["url"]);
  // Equal, higher, and a pre-release of the same number. The last one pins that 3.1.0 is not
  // offered to a running 3.1.0-beta, although Semantic Versioning ranks the pre-release lower.
  for (const char* current : {"3.1.0", "3.2.0", "3.1.0-beta"}) {
    auto none = updater(current).check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << current;
  }
  auto other = manifest("3.1.0", pkg);
  // Moves the same entry to another platform's key. A manifest without ours is a successful check
  // that finds nothing, not an error.
  other["platforms"] = {{"linux-x86_64", other["platforms"]["windows-x86_64"]}};
  publish(other);
  EXPECT_FALSE(*updater().check());
  service_->script({{"method", "GET"}, {"path", "/windows/v3/latest.json"}, {"status", 503}});
  auto failed = updater().check();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("503 Service Unavailable"), std::string::npos) << failed.error();
}

TEST_F(UpdaterTest, InstallStartsTheVerifiedCopyPassivelyAndExitsWithZero) {
  const json pkg = package("Varnex_3.1.0_x64-setup.exe", {{"padBytes", 100000}, {"delivery", {{"chunkSize", 8192}}}});
  publish(manifest("3.1.0", pkg));
  Updater u = updater();
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  bool finished = false;
  auto installed = u.download_and_install(
      **found, [&](std::size_t n, std::optional<std::uint64_t> total) { chunks.emplace_back(n, total); },
      [&] { finished = true; });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(finished);
  // Exactly one exit request, with code 0.
  EXPECT_EQ(exits_, std::vector<int>{0});
  std::uint64_t sum = 0;
  for (const auto& [n, total] : chunks) {
    sum += n;
    EXPECT_EQ(total, std::optional<std::uint64_t>(pkg["size"].get<std::uint64_t>()));
  }
  EXPECT_EQ(sum, pkg["size"].get<std::uint64_t>());
  // The installer is started without waiting for it, so its record may appear after the install
  // call has returned.
  ASSERT_TRUE(ts::eventually([&] { return !read_text(starts()).empty(); }, 10s));
  const std::string record = read_text(starts());
  // A record is the program's path, a tab, the arguments and a newline. Comparing everything from
  // the first tab on also shows that there was one start with one argument.
  const fsys::path started = record.substr(0, record.find('\t'));
  EXPECT_EQ(record.substr(record.find('\t')), "\t/PASSIVE\n");
  EXPECT_EQ(started.filename(), "Varnex_3.1.0_x64-setup.exe");
  // The copy lies in its own fresh folder, as in updates/update-Ab12Cd/Varnex_3.1.0_x64-setup.exe,
  // so two steps up give the download folder.
  EXPECT_EQ(started.parent_path().parent_path(), downloads());
  EXPECT_EQ(fsys::status(downloads()).permissions() & fsys::perms::all, fsys::perms::owner_all);

  // The request the stand-in saw: the facility's accept and user agent.
  const auto seen = service_->get("requests?path=/windows/v3/packages/Varnex_3.1.0_x64-setup.exe");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "varnex-updater/test");
}

TEST_F(UpdaterTest, PackagesWithoutALengthReportNoTotal) {
  const json pkg = package("nolength-setup.exe", {{"delivery", {{"mode", "noLength"}, {"chunkSize", 16}}}});
  publish(manifest("3.1.0", pkg));
  Updater u = updater();
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  std::vector<std::optional<std::uint64_t>> totals;
  ASSERT_TRUE(u.download_and_install(**found, [&](std::size_t, std::optional<std::uint64_t> t) { totals.push_back(t); }, {}));
  // Without a reported chunk the loop below would pass without checking anything.
  ASSERT_FALSE(totals.empty());
  for (const auto& t : totals) EXPECT_FALSE(t);
}

TEST_F(UpdaterTest, AFailedOrTamperedDownloadStartsNothingAndLeavesNoFile) {
  UpdaterLimits quick;
  // The short stall limit keeps the stalled case quick. The cap lies between the paddings used
  // below: 10000 bytes stay under it, 60000 exceed it.
  quick.stall_limit = 1s;
  quick.max_package_bytes = 50000;
  struct Case {
    const char* what;
    json extra;
    std::string package_version;  // the version the manifest offers
    std::string error;            // the start of the failure text
  } cases[] = {
      {"tampered", {{"tamper", true}}, "3.1.0", "signature: The signature verification failed"},
      {"signed for an older version", {{"signedVersion", "3.0.16"}}, "3.1.0",
       "signature: the signature is for version 3.0.16 but the manifest offers 3.1.0"},
      {"cut short", {{"padBytes", 10000}, {"delivery", {{"mode", "cut"}}}}, "3.1.0", "download: "},
      {"stalled", {{"padBytes", 10000}, {"delivery", {{"mode", "stall"}}}}, "3.1.0", "download: "},
      {"over the cap", {{"padBytes", 60000}}, "3.1.0", "the package is "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json pkg = package(std::string("case-setup.exe"), c.extra);
    Updater u = updater("3.0.17", quick);
    // The release is built by hand, without a manifest or a check, and both callbacks are empty,
    // which the download has to accept.
    auto failed = u.download_and_install({c.package_version, pkg["url"], pkg["signature"]}, {}, {});
    ASSERT_FALSE(failed);
    // Only the start is compared, since the text after "download: " depends on how the transfer
    // broke.
    EXPECT_EQ(failed.error().substr(0, c.error.size()), c.error) << failed.error();
    EXPECT_EQ(leftover_downloads(), 0u);
  }
  // Not above the running version, a package that is no program, an error answer.
  const json pkg = package("good-setup.exe");
  // The download compares versions itself and does not rely on an earlier check having done so.
  auto old = updater("3.1.0").download_and_install({"3.1.0", pkg["url"], pkg["signature"]}, {}, {});
  EXPECT_EQ(old.error(), "version 3.1.0 is not above the running version 3.1.0");
  auto zip = updater().download_and_install({"3.1.0", service_->url("/windows/v3/packages/x.zip"), pkg["signature"]}, {}, {});
  EXPECT_EQ(zip.error(), "Unsupported update package format: .zip");
  auto missing =
      updater().download_and_install({"3.1.0", service_->url("/windows/v3/packages/gone.exe"), pkg["signature"]}, {}, {});
  EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(leftover_downloads(), 0u);
  EXPECT_EQ(read_text(starts()), "");
  EXPECT_TRUE(exits_.empty());
}

// Hosts that would hold an update for ever: a redirect loop, and a package that trickles in. Both end, and leave
// nothing behind.
TEST_F(UpdaterTest, ARedirectLoopOrATrickleEndsTheDownload) {
  // One byte every 100 ms is about 10 bytes/s. The transfer is never silent for a whole second, so
  // only the minimum rate can end it.
  const json pkg = package("trickle-setup.exe", {{"delivery", {{"chunkSize", 1}, {"chunkDelayMs", 100}}}});
  const std::string loop = "/windows/v3/packages/loop-setup.exe";
  // Forty scripted answers outlast the default limit of ten redirects, so the loop ends because
  // the client gives up, not because the script runs out.
  service_->script({{"method", "GET"}, {"path", loop}, {"status", 302},
                    {"headers", {{"location", service_->url(loop)}}}, {"times", 40}});
  auto redirected = updater().download_and_install({"3.1.0", service_->url(loop), pkg["signature"]}, {}, {});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().substr(0, 10), "download: ") << redirected.error();
  EXPECT_EQ(service_->get("requests?path=" + loop).size(), 11u) << "the first request and ten redirects";

  UpdaterLimits quick;
  // With the default limit of 60 s the trickle would take a minute to be refused.
  quick.stall_limit = 1s;
  quick.min_bytes_per_second = 1024;
  auto trickled = updater("3.0.17", quick).download_and_install({"3.1.0", pkg["url"], pkg["signature"]}, {}, {});
  ASSERT_FALSE(trickled);
  EXPECT_EQ(trickled.error(), "download: the transfer stayed under 1024 bytes/s for 1 s");
  EXPECT_EQ(leftover_downloads(), 0u);
  EXPECT_EQ(read_text(starts()), "");
}

// The package is asked for as stored, so a host that compresses what it is asked to compress sends the signed
// bytes; one that compresses regardless fails on the signature, not on a length counted in other bytes.
TEST_F(UpdaterTest, ThePackageIsDownloadedAsStored) {
  const json asked = package("asked-setup.exe", {{"padBytes", 20000}, {"delivery", {{"gzip", "whenAsked"}}}});
  ASSERT_TRUE(updater().download_and_install({"3.1.0", asked["url"], asked["signature"]}, {}, {}));
  const auto seen = service_->get("requests?path=/windows/v3/packages/asked-setup.exe");
  ASSERT_EQ(seen.size(), 1u);
  // Asking for no encoding is what makes this host send the stored bytes, which are the ones the
  // signature covers.
  EXPECT_FALSE(seen[0]["headers"].contains("accept-encoding")) << seen[0]["headers"];

  const json always = package("always-setup.exe", {{"padBytes", 20000}, {"delivery", {{"gzip", "always"}}}});
  auto failed = updater().download_and_install({"3.1.0", always["url"], always["signature"]}, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "signature: The signature verification failed");
}

// A kill during a download leaves its folder; the next start removes every such folder and nothing else, and
// never follows a link out of the download folder.
TEST(UpdaterDownloads, AStartSweepsLeftoverDownloadFolders) {
  ts::TempDir dir;
  const fsys::path updates = dir.path() / "Updates";
  const fsys::path outside = dir.path() / "outside";
  fsys::create_directories(updates / "update-Ab12Cd" / "inner");
  ts::write_text(updates / "update-Ab12Cd" / "Varnex_3.1.0_x64-setup.exe", "MZ");
  ts::write_text(updates / "update-Ab12Cd" / "inner" / "x", "x");
  fsys::create_directories(updates / "update-zz99zz");
  fsys::create_directories(outside);
  ts::write_text(outside / "keep.txt", "mine");
  fsys::create_directory_symlink(outside, updates / "update-linked");
  // Both link names have six characters after "update-", so they match the pattern of a download
  // folder and are spared only for being links. "update-inner" has five and is spared for its
  // name.
  fsys::create_directory_symlink(outside, updates / "update-L1nk00");
  fsys::create_directories(updates / "update-inner" / "deep");
  ts::write_text(updates / "notes.txt", "kept");
  // Mode 0750, so the sweep has to narrow the folder to 0700, as checked below.
  fsys::permissions(updates, fsys::perms::owner_all | fsys::perms::group_read | fsys::perms::group_exec);

  auto swept = sweep_stale_downloads(updates);
  ASSERT_TRUE(swept) << swept.error();
  // Counts the folders removed, Ab12Cd and zz99zz, not the files and folders inside them.
  EXPECT_EQ(*swept, 2u);
  EXPECT_FALSE(fsys::exists(updates / "update-Ab12Cd"));
  EXPECT_FALSE(fsys::exists(updates / "update-zz99zz"));
  EXPECT_TRUE(fsys::is_symlink(updates / "update-L1nk00")) << "a link is not a download folder";
  EXPECT_TRUE(fsys::is_symlink(updates / "update-linked"));
  EXPECT_TRUE(fsys::exists(updates / "update-inner" / "deep")) << "not a name the downloads use";
  EXPECT_EQ(read_text(updates / "notes.txt"), "kept");
  EXPECT_EQ(read_text(outside / "keep.txt"), "mine");
  EXPECT_EQ(fsys::status(updates).permissions() & fsys::perms::all, fsys::perms::owner_all);

  // The download folder itself reached through a link is not swept.
  fsys::create_directories(outside / "update-Qq11Qq");
  fsys::create_directory_symlink(outside, dir.path() / "linked-updates");
  // A linked download folder is an error, even though it holds a folder with a matching name; a
  // missing one, below, is a success that removed 0.
  EXPECT_FALSE(sweep_stale_downloads(dir.path() / "linked-updates"));
  EXPECT_TRUE(fsys::exists(outside / "update-Qq11Qq"));
  auto none = sweep_stale_downloads(dir.path() / "missing");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace varnex::framework
