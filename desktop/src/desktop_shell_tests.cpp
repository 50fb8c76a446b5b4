// Start-up and set-up units in process: the stage-1 switches and launch, the old web view folders, the
// compiled-in context and its permission table, the context thread, the endpoint grant, verification links and
// the application-information commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "common/log/log.h"
#include "common/minisign/minisign.h"
#include "common/tasks/tasks.h"
#include "common/winapi/registry.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/shell/app_context.h"
#include "desktop/src/shell/webview_folders.h"
#include "desktop/src/shell/logging.h"
#include "common/url/url.h"
#include "desktop/src/shell/endpoint_capability.h"
#include "common/endpoint_config/endpoint_config.h"
#include "desktop/src/shell/page_access.h"
#include "desktop/src/services/auto_updater/update_key.h"
#include "desktop/src/setup_app.h"
#include "desktop/src/shell/stage1.h"
#include "framework/origin.h"

namespace varnex::desktop {
namespace {

using utils::AppHandle;
namespace fsys = std::filesystem;
namespace fw = varnex::framework;
using nlohmann::json;
using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  // A nullopt entry means the variable did not exist, so it is unset again. Writing an empty
  // string instead would leave behind a variable that code testing for presence would see.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Passing nullopt removes the variable. The old value is saved on the first call per name, so
  // setting PATH to "a" and then to "b" still restores what stood there before "a".
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      // getenv returns a pointer into the environment, which the setenv below may invalidate, so
      // the text is copied into saved_ before anything is changed.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Owns a freshly made directory under the system's temporary folder and deletes it with its
// contents when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that belongs
    // to this call. The pointer it returns refers to that same buffer, and path_ takes its own
    // copy before the buffer is gone.
    std::string pattern = (fsys::temp_directory_path() / "varnex-shell-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing. An
    // exception leaving a destructor would end the whole test process.
    std::error_code ec;
    fsys::remove_all(path_, ec);
  }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

// Creates missing parent folders and replaces an existing file. The default mode has no execute
// bit, so the fake programs below pass owner_all.
void write_file(const fsys::path& path, const std::string& text, fsys::perms perms = fsys::perms::owner_read |
                                                                                   fsys::perms::owner_write) {
  fsys::create_directories(path.parent_path());
  // The stream is a temporary and is closed at the end of this statement. The text is therefore on
  // file before the mode changes, and a script can be run straight away; Linux refuses to execute
  // a file that is still open for writing.
  std::ofstream(path) << text;
  fsys::permissions(path, perms);
}

// A file that cannot be opened gives an empty string and no error, so a comparison with expected
// text fails normally.
std::string read_text(const fsys::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test process gets its own LOCALAPPDATA, so nothing here can touch a real data folder.
class OwnLocalAppData : public ::testing::Environment {
 public:
  // Google Test calls this before the first test starts. Tests that need another value put their
  // own ScopedEnv on top, and its destructor brings this folder back.
  void SetUp() override { env_.set("LOCALAPPDATA", dir_.path().string()); }

 private:
  // The folder is declared before the variable's guard, because members are destroyed in reverse
  // order: LOCALAPPDATA is restored first and the folder is deleted after that.
  TempDir dir_;
  ScopedEnv env_;
};
// The initializer does the registration during static initialization, ahead of the test run.
// Google Test owns the object from then on and deletes it itself, so the pointer must not be
// deleted here.
const auto* const own_local_app_data = ::testing::AddGlobalTestEnvironment(new OwnLocalAppData);

// --- Stage-1 switches and launch ------------------------------------------------------------------------

TEST(Stage1Switch, MatchesWholeArgumentsAndPrefersRepair) {
  // An argument counts when it equals a switch exactly, including case: a suffix such as "=1", a
  // trailing "x" or a leading space makes it a different argument. The last row shows that a near
  // miss of the repair switch does not hide a correct launch switch after it.
  struct Case {
    std::vector<std::string> args;
    shell::Stage1Switch expected;
  } cases[] = {
      {{"varnex-desktop"}, shell::Stage1Switch::None},
      {{"varnex-desktop", "--launch-stage1"}, shell::Stage1Switch::Launch},
      {{"varnex-desktop", "--launch-stage1-repair"}, shell::Stage1Switch::Repair},
      {{"varnex-desktop", "--launch-stage1", "--launch-stage1-repair"}, shell::Stage1Switch::Repair},
      {{"--launch-stage1"}, shell::Stage1Switch::Launch},  // the program path's place is searched too
      {{"varnex-desktop", "--LAUNCH-STAGE1"}, shell::Stage1Switch::None},
      {{"varnex-desktop", "--launch-stage1=1"}, shell::Stage1Switch::None},
      {{"varnex-desktop", "--launch-stage1-repair=yes"}, shell::Stage1Switch::None},
      {{"varnex-desktop", "--launch-stage1x"}, shell::Stage1Switch::None},
      {{"varnex-desktop", " --launch-stage1"}, shell::Stage1Switch::None},
      {{"varnex-desktop", "--launch-stage1-repairx", "--launch-stage1"}, shell::Stage1Switch::Launch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::find_stage1_switch(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(Stage1Result, IsOneCompactObjectInFieldOrder) {
  // Inside the raw string a doubled backslash is two real characters, the JSON escape for the
  // single backslash that the ordinary literal on the input side stands for. A missing error is
  // written as null and the member is kept, so a reader finds the same four members in success and
  // failure.
  EXPECT_EQ(services::auto_updater::to_json({true, "C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe", "fallback", std::nullopt}),
            R"({"ok":true,"bootstrapper":"C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe","source":"fallback","error":null})");
  EXPECT_EQ(services::auto_updater::to_json({false, "D:\\x \"y\".exe", "registry", "failed to launch bootstrapper: Elevation cancelled by user."}),
            R"({"ok":false,"bootstrapper":"D:\\x \"y\".exe","source":"registry","error":"failed to launch bootstrapper: Elevation cancelled by user."})");
}

// A marker of blanks counts as no marker, but a marker with text is handed on unchanged, outer
// spaces included: trimming decides whether it is empty and does not alter the path. The separator
// follows the ProgramData value, so a value with slashes is extended with slashes and a Windows
// path with backslashes.
TEST(Stage1Launch, InstallerLocationFromMarkerOrProgramData) {
  struct Case {
    std::optional<std::string> marker;
    std::string program_data;
    services::auto_updater::InstallerLocation expected;
  } cases[] = {
      {"D:\\Tools\\VarnexDesktopInstaller.exe", "C:\\ProgramData", {"D:\\Tools\\VarnexDesktopInstaller.exe", "registry"}},
      {"  D:\\x.exe  ", "C:\\ProgramData", {"  D:\\x.exe  ", "registry"}},
      {"   ", "C:\\ProgramData", {"C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe", "fallback"}},
      {std::nullopt, "C:\\ProgramData", {"C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe", "fallback"}},
      {std::nullopt, "/srv/pd", {"/srv/pd/Varnex/Desktop/VarnexDesktopInstaller.exe", "fallback"}},
  };
  for (const auto& c : cases) {
    auto got = services::auto_updater::find_installer_exe(c.marker, c.program_data);
    EXPECT_EQ(got.path, c.expected.path);
    EXPECT_EQ(got.source, c.expected.source);
  }
}

// An installer in ProgramData or named by the registry marker, an elevation launcher that records what it was
// asked and answers as told, and a PATH with a `tasklist` only when a test puts one there.
class Stage1LaunchTest : public ::testing::Test {
 protected:
  // Each outside input of the launch is pointed into dir_: registry, ProgramData, program search
  // and elevation launcher. The default launcher exits with 0, so a test that says nothing else
  // gets a successful start. No installer and no marker exist until a test creates them.
  void SetUp() override {
    env_.set("VARNEX_REGISTRY_ROOT", (dir_.path() / "registry").string());
    env_.set("ProgramData", (dir_.path() / "ProgramData").string());
    // The test's bin folder comes first, so a `tasklist` placed there is found before one
    // elsewhere, while the system folders stay reachable for the shell scripts.
    env_.set("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
    env_.set(services::auto_updater::kElevationLauncherVariable, (dir_.path() / "launcher").string());
    fsys::create_directories(dir_.path() / "bin");
    launcher_answers(0);
  }
  // Only names the path that the launch falls back to; the file exists once a test writes it.
  fsys::path fallback_installer() const {
    return dir_.path() / "ProgramData" / "Varnex" / "Desktop" / "VarnexDesktopInstaller.exe";
  }
  // The script repeats its printf format for each argument, so the recorded file has one line per
  // argument, and then exits with the given code. Calling this again replaces the script but
  // leaves an earlier record of arguments in place.
  void launcher_answers(int code) {
    write_file(dir_.path() / "launcher",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_.path() / "launcher-args").string() + "'\nexit " +
                   std::to_string(code) + "\n",
               fsys::perms::owner_all);
  }
  // Empty when the launcher has not run, since read_text gives an empty string for a missing file.
  std::string launcher_args() const { return read_text(dir_.path() / "launcher-args"); }
  // Writes the marker below the same root that VARNEX_REGISTRY_ROOT names, which is how the launch
  // finds it. A second call overwrites the value, and an empty string makes the marker count as
  // absent. A failed ASSERT leaves this helper but not the calling test.
  void set_marker(const std::string& value) {
    namespace reg = winapi::registry;
    auto key = reg::Registry(dir_.path() / "registry").create_key(reg::Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_value("BootstrapperPath", reg::Value::string(value)).ok());
  }

  // Must stay ahead of env_: the variables that point into this folder are restored before the
  // folder is removed.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(Stage1LaunchTest, StartsTheFoundInstallerThroughTheLauncher) {
  write_file(fallback_installer(), "installer");
  // The launcher gets exactly two arguments: the installer's path and one parameter string in
  // which each switch is quoted and separated by a space. The record therefore has two lines,
  // however many switches are passed.
  auto r = services::auto_updater::launch_stage1({"--stage1", "--repair"});
  EXPECT_EQ(to_json(r), services::auto_updater::to_json({true, fallback_installer().string(), "fallback", std::nullopt}));
  EXPECT_EQ(launcher_args(), fallback_installer().string() + "\n\"--stage1\" \"--repair\"\n");

  // The marker wins over ProgramData, even when ProgramData holds an installer too.
  auto marked = dir_.path() / "elsewhere" / "Installer.exe";
  write_file(marked, "installer");
  // The installer in ProgramData from the first half is still there, so the "registry" source
  // below proves precedence and not just that the marker works.
  set_marker(marked.string());
  r = services::auto_updater::launch_stage1({"--stage1"});
  EXPECT_EQ(to_json(r), services::auto_updater::to_json({true, marked.string(), "registry", std::nullopt}));
  EXPECT_EQ(launcher_args(), marked.string() + "\n\"--stage1\"\n");
}

// The cases share one fixture and run in table order, each building on the last. The second writes
// the fallback installer and sets a marker to a missing file; the third blanks that marker, which
// makes the installer from the second case count; the last two still rely on both. A case moved or
// removed changes what the later ones meet.
TEST_F(Stage1LaunchTest, FailuresAreReportedInTheRecord) {
  struct Case {
    const char* what;
    // Run inside the loop just before the launch, not while the table is built; otherwise the last
    // launcher setting would apply to the whole table.
    std::function<void()> arrange;
    std::string bootstrapper;
    std::string source;
    std::string error;
  };
  // Its parent folder is not created, so the path is certain to be missing. The string must
  // outlive the table, because the second case's lambda holds a reference to it.
  const std::string marked = (dir_.path() / "gone" / "Installer.exe").string();
  const Case cases[] = {
      {"no installer anywhere", [] {}, fallback_installer().string(), "fallback",
       "bootstrapper not found at " + fallback_installer().string()},
      {"marker names a missing file: no fallback", [&] { write_file(fallback_installer(), "x"); set_marker(marked); },
       marked, "registry", "bootstrapper not found at " + marked},
      {"the user refuses", [&] { set_marker(""); launcher_answers(1); }, fallback_installer().string(), "fallback",
       "failed to launch bootstrapper: Elevation cancelled by user."},
      {"the launcher fails otherwise", [&] { launcher_answers(7); }, fallback_installer().string(), "fallback",
       "failed to launch bootstrapper: ShellExecuteExW(runas) failed (error 7)"},
      {"no launcher program", [&] { env_.set(services::auto_updater::kElevationLauncherVariable, (dir_.path() / "nope").string()); },
       fallback_installer().string(), "fallback", "failed to launch bootstrapper: ShellExecuteExW(runas) failed (error 2)"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // The launcher's exit code becomes the error in the record: 1 is reported as the user's
    // refusal, 7 as error 7, and a launcher program that does not exist as error 2.
    auto r = services::auto_updater::launch_stage1({"--stage1"});
    EXPECT_EQ(to_json(r), services::auto_updater::to_json({false, c.bootstrapper, c.source, c.error})) << c.what;
  }
}

TEST_F(Stage1LaunchTest, RunningInstallerIsNotStartedAgain) {
  write_file(fallback_installer(), "installer");
  // The listing shows the name in capitals while the installer's file name is in mixed case, so
  // the running check has to ignore case to pass.
  write_file(dir_.path() / "bin" / "tasklist",
             "#!/bin/sh\necho 'VARNEXDESKTOPINSTALLER.EXE          4242 Console    1     12,000 K'\n",
             fsys::perms::owner_all);
  auto r = services::auto_updater::launch_stage1({"--stage1"});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.error);
  // This is the line that proves nothing was started. The default launcher would also have
  // answered with success, so r.ok alone could not tell a skipped start from a real one.
  EXPECT_FALSE(fsys::exists(dir_.path() / "launcher-args"));
}

// --- Old web view folders -------------------------------------------------------------------------------

TEST(LegacyWebviewFolders, RemovedOnlyUnderLocalAppData) {
  TempDir dir;
  const auto local = dir.path() / "Local";
  const auto profile_local = dir.path() / "profile" / "AppData" / "Local";
  // Lays down both old folders with something inside, so their removal has to be recursive.
  auto make_both = [](const fsys::path& base) {
    write_file(base / "com.varnex.desktop" / "EBWebView" / "data", "x");
    write_file(base / "Varnex Desktop" / "Cookies", "x");
  };
  struct Case {
    const char* what;
    std::optional<std::string> local_app_data;
    bool removed;
  } cases[] = {
      {"LOCALAPPDATA set", local.string(), true},
      {"LOCALAPPDATA unset: the profile fallback is never cleaned", std::nullopt, false},
      {"LOCALAPPDATA not valid UTF-8", local.string() + "\xff", false},
  };
  // Both places are filled again for each case, since the first case deletes the folders below
  // Local and the next ones need them present to show that they are left alone.
  for (const auto& c : cases) {
    make_both(local);
    make_both(profile_local);
    // Lives for one round of the loop, so the process-wide LOCALAPPDATA and the old USERPROFILE
    // return before the next case begins.
    ScopedEnv env;
    env.set("USERPROFILE", (dir.path() / "profile").string());
    // With nullopt the variable is removed although the test environment had set it. USERPROFILE
    // still leads to a complete profile folder, so cleaning by way of the profile would show up in
    // the last two checks.
    env.set("LOCALAPPDATA", c.local_app_data);
    shell::reset_legacy_webview_folders();
    // "Gone" is compared with the expected flag, which lets one line check both directions: the
    // folder must vanish in the first case and must still exist in the other two.
    EXPECT_EQ(!fsys::exists(local / "com.varnex.desktop"), c.removed) << c.what;
    EXPECT_EQ(!fsys::exists(local / "Varnex Desktop"), c.removed) << c.what;
    EXPECT_TRUE(fsys::exists(profile_local / "com.varnex.desktop")) << c.what;
    EXPECT_TRUE(fsys::exists(profile_local / "Varnex Desktop")) << c.what;
  }

  // One folder missing: the other is still removed.
  fsys::remove_all(local);
  write_file(local / "Varnex Desktop" / "x", "x");
  ScopedEnv env;
  env.set("LOCALAPPDATA", local.string());
  shell::reset_legacy_webview_folders();
  EXPECT_FALSE(fsys::exists(local / "Varnex Desktop"));
  // The two named folders are what gets removed; the LOCALAPPDATA folder around them stays, even
  // when the last of them has gone.
  EXPECT_TRUE(fsys::exists(local));
}

// --- The compiled-in context ----------------------------------------------------------------------------

TEST(AppContext, WindowIdentityAndDeepLinkScheme) {
  auto ctx = shell::build_app_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const auto& config = ctx->config;
  EXPECT_EQ(config.product_name, "Varnex Desktop");
  EXPECT_EQ(config.identifier, "com.varnex.desktop");
  // An ASSERT, because windows[0] below would be read out of range if the list were empty.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Varnex Desktop");
  EXPECT_EQ(w.size.width, 1000);
  EXPECT_EQ(w.size.height, 550);
  ASSERT_TRUE(w.min_size);
  EXPECT_EQ(w.min_size->width, 640);
  EXPECT_EQ(w.min_size->height, 460);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_EQ(config.plugin_settings("deep-link"), (json{{"desktop", {{"schemes", {"varnex"}}}}, {"mobile", json::array()}}));
  ASSERT_TRUE(ctx->assets.get("/index.html"));
  // The document shell of the built interface, and its routes served with it.
  auto index = ctx->assets.get("/index.html");
  EXPECT_NE(index->body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(index->body.find("type=\"module\""), std::string::npos);
  // An unknown script path gives nothing and is not answered with index.html, so a missing asset
  // shows up as missing.
  EXPECT_FALSE(ctx->assets.get("/no-such-file.js"));
}

// Development builds keep the development bridge's 13 commands, its port's remote pattern and the second grant
// of the developer-tools toggle; release builds leave all three out.
#ifdef VARNEX_DEVELOPMENT_GRANTS
constexpr bool kDevelopmentGrants = true;
#else
// As a constant it lets both builds share the same checks below, with just the expected numbers
// chosen by build.
constexpr bool kDevelopmentGrants = false;
#endif

// The totals fit together and must be changed together. In a release build 150 commands, 15 of
// them granted twice, make 165 grants, times 3 records is 495. In a development build 163 commands
// with 16 granted twice make 179 grants, times 4 is 716. A permission added to the capability
// shifts these numbers.
TEST(AppContext, CapabilityResolvesToThePermissionTable) {
  auto ctx = shell::build_app_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  auto allowed = ctx->authority.allowed_commands();
  // One grant is a record for local pages and one per remote pattern.
  const std::size_t per_grant = kDevelopmentGrants ? 4 : 3;
  // `twice` counts commands that two permissions grant: such a command has 6 records in a release
  // build and 8 in a development build, where the extra remote pattern makes a grant 4 records
  // instead of 3.
  std::size_t records = 0, twice = 0;
  for (const auto& [key, list] : allowed) {
    records += list.size();
    if (list.size() == 2 * per_grant) ++twice;
  }
  // The framework's `core:app` grants the four commands its module answers.
  EXPECT_EQ(allowed.size(), kDevelopmentGrants ? 163u : 150u);
  EXPECT_EQ(twice, kDevelopmentGrants ? 16u : 15u);
  EXPECT_EQ(records, per_grant * (kDevelopmentGrants ? 179u : 165u));
  EXPECT_EQ(ctx->authority.command_scopes().size(), 5u);
  EXPECT_EQ(ctx->authority.global_scopes().size(), 1u);
  EXPECT_EQ(allowed.count("plugin:mcp-bridge|execute_js"), kDevelopmentGrants ? 1u : 0u);
  // operator[] would add an empty list for a key that is absent, so this lookup has to come after
  // the check on allowed.size().
  EXPECT_EQ(allowed["plugin:webview|internal_toggle_devtools"].size(), (kDevelopmentGrants ? 2 : 1) * per_grant);

  // Access depends on command, window label and origin together. The rows for the store command
  // vary one of them at a time: plain http is refused where https is admitted, port 3001 where
  // 3000 is admitted, and the window "second" where "main" is admitted. The origin's first member
  // tells a local page from a remote one.
  struct Case {
    const char* key;
    const char* window;
    fw::Origin origin;
    bool allowed;
  } cases[] = {
      {"plugin:store|get", "main", {true, "varnex-app://localhost/index.html"}, true},
      {"plugin:store|get", "main", {false, "https://app." VARNEX_MAKER_DOMAIN "/projects"}, true},
      {"plugin:store|get", "main", {false, "http://app." VARNEX_MAKER_DOMAIN "/projects"}, false},
      {"plugin:store|get", "main", {false, "http://localhost:3000/x"}, true},
      {"plugin:store|get", "main", {false, "http://localhost:26723/x"}, kDevelopmentGrants},
      {"plugin:store|get", "main", {false, "http://localhost:3001/x"}, false},
      {"plugin:store|get", "second", {true, "varnex-app://localhost/index.html"}, false},
      {"plugin:window|close", "main", {true, "varnex-app://localhost/index.html"}, false},
      {"plugin:window|set_size", "main", {true, "varnex-app://localhost/index.html"}, false},
      {"plugin:window|minimize", "main", {true, "varnex-app://localhost/index.html"}, false},
      {"plugin:os|hostname", "main", {true, "varnex-app://localhost/index.html"}, false},
      {"plugin:log|log", "main", {true, "varnex-app://localhost/index.html"}, false},
      {"plugin:opener|reveal_item_in_dir", "main", {true, "varnex-app://localhost/index.html"}, false},
      {"plugin:window|maximize", "main", {true, "varnex-app://localhost/index.html"}, true},
      {"plugin:window|set_resizable", "main", {true, "varnex-app://localhost/index.html"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ctx->authority.resolve_access(c.key, c.window, c.origin).ok(), c.allowed) << c.key << " " << c.origin.url;

  // The fetch scope: the content host is allowed, an unrelated host is not.
  auto fetch = ctx->authority.resolve_access("plugin:http|fetch", "main", {true, "varnex-app://localhost/"});
  // Being allowed to call the command and being allowed a target are separate decisions. This
  // result says that the page may call fetch; allows_url then judges the single address. It is an
  // ASSERT because the scope is dereferenced next.
  ASSERT_TRUE(fetch.ok());
  EXPECT_TRUE(fetch->allows_url("https://" VARNEX_CONTENT_HOST "/a.png"));
  EXPECT_FALSE(fetch->allows_url("https://example.org/"));
  // The opener's global scope: mail and phone links, not files.
  auto opener = ctx->authority.resolve_access("plugin:opener|open_url", "main", {true, "varnex-app://localhost/"});
  ASSERT_TRUE(opener.ok());
  EXPECT_TRUE(opener->allows_url("mailto:ana@example.com"));
  EXPECT_TRUE(opener->allows_url("tel:+4312345"));
  EXPECT_FALSE(opener->allows_url("file:///etc/passwd"));
}

// The capability text compiled in is the file's, with the build's hosts and, in a release build, without the
// development grants.
TEST(AppContext, CompiledCapabilityTextIsTheFilesForThisBuild) {
  // A text that is not valid JSON makes parse throw, which fails the test here.
  auto text = json::parse(shell::default_capability_text());
  EXPECT_EQ(text["identifier"], "default");
  EXPECT_EQ(text["windows"], json::array({"main"}));
  auto urls = text["remote"]["urls"];
  // The remote patterns are compared by position, so their order in the capability matters: the
  // two that both builds share come first and the development one follows.
  EXPECT_EQ(urls[0], "https://*." VARNEX_MAKER_DOMAIN "/*");
  EXPECT_EQ(urls[1], "http://localhost:3000/*");
  EXPECT_EQ(urls.size(), kDevelopmentGrants ? 3u : 2u);
  // The two entries that separate the builds match the two development grants: 35 against 33.
  EXPECT_EQ(text["permissions"].size(), kDevelopmentGrants ? 35u : 33u);
  // Searches the whole text for the placeholder prefix, so a host that the build did not fill in
  // is caught wherever it stands, including in members that are not compared above.
  EXPECT_EQ(shell::default_capability_text().find("@VARNEX_"), std::string_view::npos);
}

// The interface's policy: its own scheme, and for connections the service's and telemetry's origins; no eval,
// no inline scripts, no wildcard hosts.
TEST(AppContext, ContentSecurityPolicyAdmitsOnlyOurOrigins) {
  // Each given address is cut down to its origin in connect-src. The service address loses its
  // final slash, the first telemetry address loses its path but keeps port 4318, and the second
  // loses its user part and path, so a key in a telemetry address does not end up in the policy.
  const std::string csp = shell::content_security_policy("http://localhost:3000/", {"https://otel.example.com:4318/v1",
                                                                            "https://key@errors.example.com/42"});
  // Returns one directive without its closing semicolon, or an empty string when it is missing.
  // The space added to the name stops "script-src" from matching a longer name such as
  // "script-src-elem". For a last directive with no semicolon the length becomes huge, and substr
  // cuts it at the end of the text.
  auto directive = [&](const std::string& name) {
    auto at = csp.find(name + " ");
    if (at == std::string::npos) return std::string();
    return csp.substr(at, csp.find(';', at) - at);
  };
  EXPECT_EQ(directive("default-src"), "default-src 'self' varnex-app:");
  EXPECT_EQ(directive("script-src"), "script-src 'self' varnex-app:");
  EXPECT_EQ(directive("connect-src"),
            "connect-src 'self' varnex-app: http://localhost:3000 https://otel.example.com:4318 https://errors.example.com");
  // The two "https:" entries catch a bare scheme as a source, which would admit every https host,
  // at the end of a directive and in the middle of one. Full https origins do not match, because
  // slashes follow their colon.
  for (const char* banned : {"unsafe-eval", "https:;", "https: ", "http://localhost:*", "ws:", "*."})
    EXPECT_EQ(csp.find(banned), std::string::npos) << banned << " in " << csp;

  auto ctx = shell::build_app_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  // The checks above use made-up addresses; these two look at the policy that the built context
  // really carries.
  EXPECT_EQ(ctx->config.security.csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(ctx->config.security.csp.find(shell::url_origin(VARNEX_SERVICE_BASE_URL)), std::string::npos);
}

// An origin has no final slash, path or user part, and the scheme's default port is dropped: 443
// goes for https, 3000 stays for http. Text that is no URL gives an empty string, so callers must
// be ready for one.
TEST(AppContext, OriginsOfUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:3000/", "http://localhost:3000"},
      {"https://app.example.com", "https://app.example.com"},
      {"https://app.example.com:443/x", "https://app.example.com"},
      {"http://5f3c@localhost:3000/42", "http://localhost:3000"},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(shell::url_origin(url), origin) << url;
}

TEST(AppContext, PackageAndUpdaterSettings) {
  auto ctx = shell::build_app_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->package.name, "Varnex Desktop");
  EXPECT_EQ(ctx->package.package_name, "varnex-desktop");
  EXPECT_EQ(ctx->package.authors, "Varnex Team");
  EXPECT_EQ(ctx->package.description, "Varnex Desktop Application");
  EXPECT_EQ(ctx->package.version.major, 3u);
  EXPECT_EQ(ctx->package.version.minor, 0u);
  EXPECT_EQ(ctx->package.version.patch, 17u);
  EXPECT_EQ(ctx->package.version.pre, "");
  const auto& updater = ctx->config.plugin_settings("updater");
  // Must hold before endpoints[0] is read below.
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_EQ(updater["endpoints"][0], VARNEX_UPDATE_MANIFEST_URL);
  EXPECT_EQ(updater["windows"]["installMode"], "passive");
  // The one key the updater and the signature checks trust: the build's own, in its base64 form.
  EXPECT_EQ(updater["pubkey"], std::string(services::auto_updater::updater_public_key()));
  // Equality with the built-in key would also hold for a broken key, so the text is decoded as
  // well.
  EXPECT_TRUE(minisign::decode_public_key_base64(updater["pubkey"].get<std::string>()).ok()) << updater["pubkey"];

  // Three numeric parts are required, no more and no fewer. Everything after the first hyphen goes
  // into pre, so "1.2.3-rc.1+b5" gives "rc.1+b5". A plus sign with no hyphen before it is refused,
  // as are an empty tail after the hyphen and a leading "v". Leading zeros are accepted: "03.0.1"
  // has major 3.
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t major, minor, patch;
    const char* pre;
  } cases[] = {{"3.0.17", true, 3, 0, 17, ""},       {"1.2.3-rc.1+b5", true, 1, 2, 3, "rc.1+b5"},
               {"3.0", false, 0, 0, 0, ""},           {"3.0.17.1", false, 0, 0, 0, ""},
               {"03.0.1", true, 3, 0, 1, ""},         {"3.0.x", false, 0, 0, 0, ""},
               {"3.0.1-", false, 0, 0, 0, ""},        {"", false, 0, 0, 0, ""},
               {"v3.0.17", false, 0, 0, 0, ""},       {"3.0.17+b5", false, 0, 0, 0, ""}};
  for (const auto& c : cases) {
    fw::SemanticVersion v;
    ASSERT_EQ(fw::parse_semantic_version(c.text, v), c.ok) << c.text;
    // The parts of a refused text are not checked, so no caller should read the version after a
    // false result.
    if (!c.ok) continue;
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.pre, c.pre) << c.text;
  }
}

// The commands that start programs, move the endpoint, write downloads or wipe the environment answer the
// embedded interface only; the other commands answer every admitted page.
TEST(PageAccess, SensitiveCommandsAnswerTheEmbeddedInterfaceOnly) {
  // The same command is judged differently by page, and the page must match the embedded
  // interface's origin as a whole: a longer host that merely starts the same, an added port and an
  // empty page address are refused. The path plays no part, as the settings page shows. The
  // refusal text names the command.
  struct Case {
    const char* command;
    const char* page;
    const char* error;  // empty: admitted
  } cases[] = {
      {"open_installer", "varnex-app://localhost/index.html", ""},
      {"open_installer", "http://localhost:3000/auth", "Command open_installer not allowed by ACL"},
      {"set_endpoint_config", "https://app." VARNEX_MAKER_DOMAIN "/x", "Command set_endpoint_config not allowed by ACL"},
      {"download_file_stream", "http://localhost:3000/", "Command download_file_stream not allowed by ACL"},
      {"clear_and_start_from_scratch", "http://127.0.0.2:9000/", "Command clear_and_start_from_scratch not allowed by ACL"},
      {"verify_signature", "varnex-app://localhost/index.html", ""},
      {"verify_signature", "http://localhost:3000/", "Command verify_signature not allowed by ACL"},
      {"relaunch_app", "http://localhost:3000/projects", "Command relaunch_app not allowed by ACL"},
      {"relaunch_app", "varnex-app://localhost/settings/endpoint", ""},
      // A look-alike of the local origin is remote.
      {"open_installer", "varnex-app://localhost.evil.example/", "Command open_installer not allowed by ACL"},
      {"open_installer", "varnex-app://localhost:8080/", "Command open_installer not allowed by ACL"},
      {"open_installer", "", "Command open_installer not allowed by ACL"},
      {"set_user_info", "http://localhost:3000/auth/desktop", ""},
      {"get_user_info", "http://localhost:3000/", ""},
  };
  for (const auto& c : cases) {
    auto admitted = shell::admit_program_command(c.command, c.page);
    // For a case that expects a refusal, an admitted command turns into an empty string, so the
    // comparison fails and prints the missing message instead of reading an error that is not
    // there.
    if (*c.error == '\0') EXPECT_TRUE(admitted.ok()) << c.command << " from " << c.page;
    else EXPECT_EQ(admitted.ok() ? "" : admitted.error(), c.error) << c.command << " from " << c.page;
  }
}

TEST(AppContext, BuiltOnAThreadWithTheLargeStack) {
  // Written inside the builder, which runs on the new thread, and read after the call has returned
  // the finished context, when that work is over.
  std::size_t stack = 0;
  auto ctx = shell::build_context_on_big_stack([&]() -> Result<shell::AppContext> {
    pthread_attr_t attr;
    // Fills attr with the attributes of the running thread, not with the defaults for new ones.
    // The call may allocate memory inside attr, which is why pthread_attr_destroy has to follow.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return shell::build_app_context();
  });
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, shell::kContextStackBytes);
  // The call returns the context itself and no Result, because a failed build ends the process, as
  // the next test shows.
  EXPECT_EQ(ctx.config.product_name, "Varnex Desktop");
}

TEST(AppContextDeathTest, FailedBuilderExitsWith101) {
  // Google Test runs the statement in a child process, so the exit does not end this one, and
  // matches the text against the child's standard error. The builder's own message has to appear
  // after the fixed part.
  EXPECT_EXIT(shell::build_context_on_big_stack([]() -> Result<shell::AppContext> { return err("broken constant"); }),
              ::testing::ExitedWithCode(101), "generated context panicked during creation: broken constant");
}

// --- Endpoint grant -------------------------------------------------------------------------------------

TEST(EndpointCapability, FirstPartyEndpointsNeedNoGrant) {
  struct Case {
    const char* url;
    bool first_party;
  } cases[] = {
      {"https://app." VARNEX_MAKER_DOMAIN, true}, {"https://" VARNEX_MAKER_DOMAIN, true}, {"https://APP." VARNEX_MAKER_DOMAIN "/x", true},
      {"http://localhost:3000", true},    {"http://127.0.0.1:9", true},       {"https://evil" VARNEX_MAKER_DOMAIN, false},
      {"https://" VARNEX_MAKER_DOMAIN ".evil.io", false}, {"http://[::1]:3000", false},   {"https://research.example.org", false},
      {"http://127.0.0.2:8080", false},   {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_config::is_first_party_endpoint(c.url), c.first_party) << c.url;
  // The program's own pages count as first-party: the endpoint configuration names their host.
  auto own = url::parse(commands::kAppUrl);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->hostname(), endpoint_config::kWebInterfaceHost);
}

// The build's own addresses need no grant; this machine on any other port does, as a self-hosted service does.
TEST(EndpointCapability, EndpointsTheBuiltInCapabilityLeavesOutGetAGrant) {
  struct Case {
    const char* base_url;
    std::optional<std::string> origin;  // nothing: no grant
  } cases[] = {
      {"http://localhost:3000", std::nullopt},
      {"http://localhost:3000/", std::nullopt},
      {"https://app." VARNEX_MAKER_DOMAIN, std::nullopt},
      {"http://localhost:3001", "http://localhost:3001"},
      {"http://LOCALHOST:8080/x/", "http://localhost:8080"},
      {"http://localhost", "http://localhost"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"https://research.example.org/app", "https://research.example.org"},
      {"not a url", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::origin_needing_grant(c.base_url, shell::default_capability_text()), c.origin) << c.base_url;
  EXPECT_TRUE(shell::built_in_capability_admits(shell::default_capability_text(), "http://localhost:3000"));
  EXPECT_FALSE(shell::built_in_capability_admits(shell::default_capability_text(), "http://localhost:3001"));
  // A capability text that cannot be parsed admits nothing, even an address the real text covers.
  EXPECT_FALSE(shell::built_in_capability_admits("{", "http://localhost:3000"));
}

TEST(EndpointCapability, OriginIsSchemeHostAndANonDefaultPort) {
  // The result is in normal form, so two spellings of one endpoint compare equal: the host is in
  // lower case, port 443 is dropped for https while 8443 stays, the IPv6 address is shortened and
  // the umlaut host is in its ASCII form. An address without a scheme gives nothing, unlike the
  // empty string of origin_needing_grant.
  struct Case {
    const char* base_url;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://research.example.org/app/", "https://research.example.org"},
      {"https://research.example.org:443/app", "https://research.example.org"},
      {"https://Research.Example.org:8443/a/b?q#f", "https://research.example.org:8443"},
      {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"http://[0:0::1]:9000/x", "http://[::1]:9000"},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
      {"research.example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::endpoint_origin(c.base_url), c.origin) << c.base_url;
}

TEST(EndpointCapability, RemoteRightsOnlyOverHttpsOrOnThisMachine) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://research.example.org", true}, {"https://10.0.0.5:8443", true}, {"http://127.0.0.2:8080", true},
      {"http://[::1]:3000", true},            {"http://app.localhost:1", true}, {"http://research.example.org", false},
      {"http://10.0.0.5:8080", false},        {"ws://research.example.org", false}, {"nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::remote_rights_allowed(c.origin), c.allowed) << c.origin;
}

TEST(EndpointCapability, GrantsTheDefaultPermissionsToTheOrigin) {
  const std::string origin = "https://research.example.org";
  // One origin yields two capabilities. `remote` gives pages of that origin the default
  // permissions, and `local` lets the embedded interface fetch from it. They stay separate so that
  // the endpoint's pages and the embedded interface do not share one grant.
  auto built = shell::build_endpoint_capabilities(shell::default_capability_text(), origin);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->remote["remote"]["urls"], json::array({origin + "/*"}));
  EXPECT_EQ(built->remote["windows"], json::array({"main"}));
  EXPECT_FALSE(built->remote.contains("local"));
  EXPECT_EQ(built->local["local"], true);
  // Two entries are needed: the bare origin covers the address without a path, and the one with
  // the wildcard covers the paths below it.
  EXPECT_EQ(built->local["permissions"],
            json::parse(R"([{"identifier":"http:default","allow":[{"url":"https://research.example.org"},{"url":"https://research.example.org/*"}]}])"));
  auto base = json::parse(shell::default_capability_text());
  // Equal sizes show that the existing http:default entry was extended and no second one was
  // added.
  ASSERT_EQ(built->remote["permissions"].size(), base["permissions"].size());
  // Permissions may be plain strings or objects, so the loop tests for an object first; indexing a
  // JSON string by member name would throw.
  json http;
  for (const auto& entry : built->remote["permissions"])
    if (entry.is_object() && entry["identifier"] == "http:default") http = entry;
  // Three entries come from the capability text and the origin adds two, which makes five. The
  // added ones go to the end, so the bare origin is at index 3.
  EXPECT_EQ(http["allow"].size(), 5u);
  EXPECT_EQ(http["allow"][3], (json{{"url", origin}}));

  // Without an http:default entry, one is appended.
  auto bare = shell::build_endpoint_capabilities(R"({"identifier":"x","permissions":["core:default"]})", origin);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->remote["permissions"].back()["identifier"], "http:default");
  EXPECT_FALSE(shell::build_endpoint_capabilities("{", origin).ok());
  // Without a windows member the window "main" is named; a permission list that is no array counts as empty.
  auto odd = shell::build_endpoint_capabilities(R"({"permissions":{"x":1}})", origin);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->remote["windows"], json::array({"main"}));
  EXPECT_EQ(odd->remote["permissions"], odd->local["permissions"]);
  // An http:default entry whose allow is no array gets the origin entries in its place.
  auto replaced =
      shell::build_endpoint_capabilities(R"({"permissions":[{"identifier":"http:default","allow":7}]})", origin);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->remote["permissions"][0]["allow"], shell::origin_scope_entries(origin));

  // A context of its own, because add_capability changes the authority and the grants should not
  // reach another test.
  auto ctx = shell::build_app_context();
  ASSERT_TRUE(ctx.ok());
  // Both capabilities are needed for the two checks that follow: the first check, on a page of the
  // new origin, draws on `remote`; the second, on a fetch by the embedded interface, draws on
  // `local`.
  for (const auto& j : {built->remote, built->local}) {
    auto cap = fw::parse_capability(j);
    ASSERT_TRUE(cap.ok()) << cap.error();
    ASSERT_TRUE(ctx->authority.add_capability(*cap).ok());
  }
  auto page = ctx->authority.resolve_access("plugin:store|get", "main", {false, origin + "/projects/1"});
  EXPECT_TRUE(page.ok());
  auto fetch = ctx->authority.resolve_access("plugin:http|fetch", "main", {true, "varnex-app://localhost/"});
  ASSERT_TRUE(fetch.ok());
  EXPECT_TRUE(fetch->allows_url(origin + "/api/x"));
}

// --- Verification links and application information -------------------------------------------------------

TEST(VerificationLink, TokenIsTheUnchangedRestAfterThePrefix) {
  // The prefix must match exactly, case included, and what follows it is returned without decoding
  // or splitting: "%2B", a further "&next=" and a fragment stay in the token. An empty token is
  // still a token and differs from no match.
  struct Case {
    const char* link;
    std::optional<std::string> token;
  } cases[] = {
      {"varnex://verify?token=abc123", "abc123"},
      {"varnex://verify?token=", ""},
      {"varnex://verify?token=a%2Bb&next=/x#frag", "a%2Bb&next=/x#frag"},
      {"varnex://verify/?token=abc", std::nullopt},
      {"varnex://verified?token=abc", std::nullopt},
      {"varnex://other?token=abc", std::nullopt},
      {"VARNEX://verify?token=abc", std::nullopt},
      {"varnex://verify?tok=abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(verification_token(c.link), c.token) << c.link;
  // Without VARNEX_BASE_URL in this process the build's base URL applies.
  if (!std::getenv("VARNEX_BASE_URL")) {
    // The token is appended as it stands, with no second round of escaping, so the page receives
    // the same characters that the link held.
    EXPECT_EQ(verification_page_address("a%2Bb&x=1#f"),
              std::string(VARNEX_SERVICE_BASE_URL) + "/auth/verify?token=a%2Bb&x=1#f");
  }
}

TEST(AppInfoCommands, AnswerThroughTheCommandTableWithTheirEntryRecord) {
  // Two constants in separate places have to agree, or the address the command hands out would not
  // be the origin the framework treats as local.
  EXPECT_EQ(commands::kAppUrl, fw::local_origin());
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {{"get_app_url", "varnex-app://localhost"}, {"get_effective_platform", "windows"}};
  for (const auto& c : cases) {
    // Must exist before the command runs, or its entry record would be missed. A new one per case
    // keeps one command's records from satisfying the check for another.
    log::ScopedCapture capture;
    // The callback takes a copy, while the test waits on the original; the two share one result,
    // so the answer may arrive from another thread.
    tasks::OneShot<commands::Answer> answered;
    commands::CommandCall call{c.name, json::object(), AppHandle(), {"main"},
                               commands::AnswerChannel(c.name,
                                                       [answered](commands::Answer a) { answered.set(std::move(a)); })};
    ASSERT_TRUE(commands::invoke_handler(std::move(call)));
    // The wait has a limit, so a command that does not answer fails the test after ten seconds
    // instead of hanging it.
    auto answer = answered.wait_for(10s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, c.answer);
    // Set by one record in which both target and message match, so unrelated records in the
    // capture do no harm.
    bool entry = false;
    for (const auto& r : capture.sink().records())
      entry |= r.target == "varnex_desktop_lib::commands::app_info" && r.message == std::string("Command [") + c.name + "] called";
    EXPECT_TRUE(entry) << c.name;
  }
}

// The sign-in page hands the user over; the interface reads it back with its token, and the token never
// reaches the log.
TEST(UserInfoCommands, SignedInUserIsAnsweredWithItsToken) {
  // One handle serves the whole test. The state it manages has to be registered before the first
  // command and must last across the calls, since the user that one call stores is read back by a
  // later one.
  AppHandle handle;
  handle.state().manage(std::make_shared<commands::UserInfoState>());
  // Sends one command through the table and waits for its answer. It returns a value, so ASSERT
  // macros cannot be used in it; after a timeout it records a failure and returns an empty Answer
  // instead of dereferencing nothing.
  auto call = [&](const char* name, json args) {
    tasks::OneShot<commands::Answer> answered;
    commands::CommandCall c{name, std::move(args), handle, {"main"},
                            commands::AnswerChannel(name, [answered](commands::Answer a) { answered.set(std::move(a)); })};
    EXPECT_TRUE(commands::invoke_handler(std::move(c)));
    auto answer = answered.wait_for(10s);
    EXPECT_TRUE(answer);
    return answer ? *answer : commands::Answer{};
  };
  // Opened before the first command, so the records of storing, reading and the refused call are
  // all searched at the end.
  log::ScopedCapture capture;
  // Before sign-in the answer is null, not an error.
  EXPECT_EQ(call("get_user_info", json::object()).value, nullptr);
  auto set = call("set_user_info", json{{"token", "tok-SECRET-1"}, {"email", "ana@example.com"}, {"userId", "u-1"},
                                        {"orgName", "Varnex Research"}});
  EXPECT_TRUE(set.ok) << set.value.dump();
  auto got = call("get_user_info", json::object());
  ASSERT_TRUE(got.ok);
  // Comparing the dumped text fixes the order of the members as well as their names. The arguments
  // arrive as userId and orgName but are answered as user_id and org_name.
  EXPECT_EQ(got.value.dump(),
            R"({"token":"tok-SECRET-1","email":"ana@example.com","user_id":"u-1","org_name":"Varnex Research"})");
  // The token is required: the same kind of call without it is refused.
  auto missing = call("set_user_info", json{{"email", "ana@example.com"}, {"userId", "u-1"}});
  EXPECT_FALSE(missing.ok);
  // Looks for the middle of the token, so a record with a shortened token would be found too.
  for (const auto& r : capture.sink().records()) EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
}

// --- The program's log ----------------------------------------------------------------------------------

// Files of 40,000 bytes at most, and enough of them that the rotated ones alone hold at least 10 MiB of lines
// of mixed lengths.
TEST(ProgramLog, KeepsAtLeastTenMebibytesInFilesOfFortyThousandBytes) {
  // The logs folder below it is not created here; init_logging gets a path that does not exist
  // yet.
  TempDir dir;
  const fsys::path logs = dir.path() / "logs";
  shell::init_logging(logs);
  // The program also writes every line to standard output; this test's 12 MiB go to /dev/null there.
  std::fflush(stdout);
  // Keeps a second descriptor for the real standard output, the only way back after dup2 has
  // replaced it. The fflush above comes first so that text already buffered still reaches the real
  // output.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Both descriptors are checked before the redirection, so a failed ASSERT cannot leave the test
  // process writing to /dev/null.
  ASSERT_GE(saved_stdout, 0);
  ASSERT_GE(null_fd, 0);
  ::dup2(null_fd, STDOUT_FILENO);
  // An estimate that ends the loop at 12 MiB, 2 MiB more than the rotated files must hold, which
  // leaves room for the current file and for what rotation drops.
  std::size_t written = 0;
  for (int i = 0; written < 12 * 1024 * 1024; ++i) {
    const std::string text(40 + (i * 37) % 700, static_cast<char>('a' + i % 26));
    VLOG_INFO("varnex_desktop_lib::logging_test", "line {} {}", i, text);
    // The fixed 80 is an allowance for the rest of the line around the text, so this is not an
    // exact byte count.
    written += text.size() + 80;
  }
  // The log is flushed and then stdio, both while standard output still goes to /dev/null; pending
  // lines would otherwise appear in the real output. It also makes the file sizes read below
  // final.
  log::flush();
  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(null_fd);
  // Takes the file sink out before the folder is deleted, so that later tests in this process do
  // not log into it.
  log::clear_sinks();

  ASSERT_TRUE(fsys::exists(logs / "varnex.log"));
  // Sums the rotated files alone. The current one is left out because it may have just been
  // started, and what it holds cannot be relied on.
  std::uintmax_t rotated = 0;
  std::size_t files = 0;
  for (const auto& e : fsys::directory_iterator(logs)) {
    const std::string name = e.path().filename().string();
    // Nothing but log files may lie in the folder, or the sum would count bytes that are not log
    // lines.
    ASSERT_TRUE(name.starts_with("varnex")) << name;
    EXPECT_LE(e.file_size(), shell::kLogFileMaxBytes) << name;
    ++files;
    if (name != "varnex.log") rotated += e.file_size();
  }
  // 10 MiB is 10,485,760 bytes, so with files of at most 40,000 bytes at least 263 rotated ones
  // have to be kept. The file count in the message shows whether rotation kept too few.
  EXPECT_GE(rotated, std::uintmax_t{10} * 1024 * 1024) << files << " files";
}

}  // namespace
}  // namespace varnex::desktop
