/*
 * Tests how endpoint settings are parsed, written, found on disk and resolved against each other,
 * mostly through tables of cases whose expected results are spelled out in full. Resolution tests
 * pass in their own EndpointSources with a map in place of the environment, so they depend neither
 * on the caller's variables nor on real files. File tests work in temporary folders, and the
 * EndpointPaths fixture maps drive C: to one so that known-folder paths land there. Values
 * computed once per process are exercised in a child process, because reading them here would fix
 * them for the rest of the run.
 */
#include "common/endpoint_config/endpoint_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "common/fs/atomic_file.h"
#include "common/testing/scoped_env.h"

#ifndef VARNEX_SERVICE_BASE_URL
// Used when the build passes no URL. The resolution test expects this value with source Build, so
// it has to agree with the one the resolver was compiled with.
#define VARNEX_SERVICE_BASE_URL "http://localhost:3000"
#endif

namespace varnex::endpoint_config {
namespace {

namespace stdfs = std::filesystem;
using testing_support::ScopedEnv;

// The lookup owns its map, so it stays valid after the caller's table entry is gone. A name not in
// the map is unset, while a name with a blank value returns that blank text; the cases need both,
// since resolution has to skip blanks itself.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A failed read is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The caller then goes on with whatever was read, and its own comparison fails too.
std::string read_all(const stdfs::path& p) {
  std::string out;
  EXPECT_TRUE(fs::read_file(p, out)) << p;
  return out;
}

// Creates the parent folders first, so a test can write to a configuration path nobody has saved
// to yet. Binary mode keeps the bytes exactly as given, which the size and encoding cases rely on.
// The stream is a temporary and closes at the end of its statement, so the text is on disk before
// the next read.
void write_all(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A private folder, removed afterwards.
class TempDir {
 public:
  // The process id separates test processes running at once and the counter separates folders
  // within one process: process 4242 gets endpoint-config-4242-0, then endpoint-config-4242-1.
  TempDir() {
    path_ = stdfs::temp_directory_path() / ("endpoint-config-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter_++));
    // Process ids are reused, so a folder of the same name may remain from a run that ended
    // without its destructors. Clearing it first makes sure the folder starts empty.
    stdfs::remove_all(path_);
    stdfs::create_directories(path_);
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const stdfs::path& path() const { return path_; }

 private:
  // Shared by every TempDir in the process and not synchronised, so folders are to be created from
  // one thread.
  static inline int counter_ = 0;
  stdfs::path path_;
};

// --- The document ---------------------------------------------------------------------------------------

TEST(EndpointFileDocument, StrictReading) {
  EndpointFile full;
  full.base_url = "https://varnex.research.example";
  full.namespace_name = "dev";
  full.gateway_socketio_path = "/gw/socket.io";
  full.registry_mirrors = std::vector<std::string>{"mirror.example/", "b"};
  full.environment = "qa";
  full.image_url = "https://images.example/img.tar";
  // The order is otlp, sentry, loki. The matching text holds "sentry":null, which has to come back
  // as unset and not as off.
  full.telemetry = TelemetryToggles{false, std::nullopt, true};
  EndpointFile blanks;
  // Parsing keeps blank strings as they are; they count as unset only later, during resolution.
  // Trimming in the parser would make this case fail.
  blanks.base_url = "  ";
  blanks.namespace_name = "";
  EndpointFile only_loki;
  only_loki.telemetry = TelemetryToggles{std::nullopt, std::nullopt, false};

  // One row per document. The invalid rows often carry a valid member as well, such as a good
  // namespace before a wrong environment, to show that nothing is salvaged from a bad document.
  struct Case {
    const char* name;
    std::string text;
    std::optional<EndpointFile> file;  // nothing: invalid
  } cases[] = {
      {"every key",
       R"({"base_url":"https://varnex.research.example","namespace":"dev","gateway_socketio_path":"/gw/socket.io",
           "registry_mirrors":["mirror.example/","b"],"environment":"qa","image_url":"https://images.example/img.tar",
           "telemetry":{"otlp":false,"sentry":null,"loki":true}})",
       full},
      {"nothing set", "{}", EndpointFile{}},
      {"null members are absent", R"({"base_url":null,"registry_mirrors":null,"telemetry":null})", EndpointFile{}},
      {"blank strings are valid", R"({"base_url":"  ","namespace":""})", blanks},
      {"unknown keys are skipped whatever they hold", R"({"x":[1,{"y":2}],"telemetry":{"loki":false,"z":"?"}})",
       only_loki},
      {"trailing white space", "{}\n\t \r\n", EndpointFile{}},
      {"duplicate key", R"({"namespace":"a","namespace":"b"})", std::nullopt},
      {"duplicate key inside telemetry", R"({"telemetry":{"otlp":true,"otlp":true}})", std::nullopt},
      {"number as base_url", R"({"base_url":3000})", std::nullopt},
      {"string false as a switch", R"({"telemetry":{"otlp":"false"}})", std::nullopt},
      {"number as a switch", R"({"telemetry":{"loki":0}})", std::nullopt},
      {"telemetry as a boolean", R"({"telemetry":false})", std::nullopt},
      {"mirror list with a number", R"({"registry_mirrors":["a",1]})", std::nullopt},
      {"mirror list as a string", R"({"registry_mirrors":"a,b"})", std::nullopt},
      {"wrong type behind a valid key", R"({"namespace":"dev","environment":["qa"]})", std::nullopt},
      {"trailing text", R"({"namespace":"dev"} x)", std::nullopt},
      {"second value", R"({} {})", std::nullopt},
      {"not an object", R"(["https://x"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_endpoint_file(c.text);
    // The ASSERT must come before the dereference, since a failed result holds no file to compare.
    if (c.file) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.file) << c.name;
    } else {
      EXPECT_FALSE(r.ok()) << c.name;
    }
  }
}

TEST(EndpointFileDocument, WrittenInKeyOrderWithAbsentMembersLeftOut) {
  EndpointFile f;
  // The members are set in a different order from the expected text, and sentry is left unset to
  // show that absence is also honoured inside the nested object.
  f.telemetry = TelemetryToggles{true, std::nullopt, false};
  f.image_url = "img";
  // An empty list is a set value and is written as [], unlike an absent one, which is left out.
  // The difference matters on reading back: an empty user list overrides the machine's mirrors, an
  // absent one does not.
  f.registry_mirrors = std::vector<std::string>{};
  f.base_url = "https://b.example";
  EXPECT_EQ(endpoint_file_text(f),
            "{\n  \"base_url\": \"https://b.example\",\n  \"registry_mirrors\": [],\n  \"image_url\": \"img\",\n"
            "  \"telemetry\": {\n    \"otlp\": true,\n    \"loki\": false\n  }\n}");
  EXPECT_EQ(endpoint_file_compact(f),
            R"({"base_url":"https://b.example","registry_mirrors":[],"image_url":"img","telemetry":{"otlp":true,"loki":false}})");
  EXPECT_EQ(endpoint_file_text(EndpointFile{}), "{}");
  // What the writer produces must pass the strict reader and give an equal value, otherwise a
  // saved file would be ignored at the next start.
  auto back = parse_endpoint_file(endpoint_file_text(f));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);
}

// --- Resolution ---------------------------------------------------------------------------------------------

EndpointFile file_with(std::optional<std::string> base_url, std::optional<std::string> ns = std::nullopt) {
  // Passing nullopt leaves a member absent, whereas passing "" or blanks sets it. The fall-through
  // cases use both.
  EndpointFile f;
  f.base_url = std::move(base_url);
  f.namespace_name = std::move(ns);
  return f;
}

TEST(EndpointResolution, EachSettingNamesItsSource) {
  const std::string build_url = [] {
    std::string u = VARNEX_SERVICE_BASE_URL;
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  }();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<EndpointFile> user, machine;
    ResolvedSetting base_url, ns;
  } cases[] = {
      {"nothing set", {}, std::nullopt, std::nullopt, {build_url, EndpointSource::Build}, {"prod", EndpointSource::Build}},
      {"variables win, trimmed, trailing slashes gone",
       {{"VARNEX_BASE_URL", " https://x.example// "}, {"NAMESPACE", " dev "}},
       file_with("https://user.example", "u"), file_with("https://m.example", "m"),
       {"https://x.example", EndpointSource::Env}, {"dev", EndpointSource::Env}},
      {"blank variable: the user file applies", {{"VARNEX_BASE_URL", "   "}}, file_with(" https://user.example/ "),
       std::nullopt, {"https://user.example", EndpointSource::User}, {"prod", EndpointSource::Build}},
      {"blank user member: the machine file applies", {}, file_with("  ", ""), file_with("https://m.example", "m"),
       {"https://m.example", EndpointSource::Machine}, {"m", EndpointSource::Machine}},
      {"a file that sets nothing", {}, EndpointFile{}, std::nullopt, {build_url, EndpointSource::Build},
       {"prod", EndpointSource::Build}},
  };
  for (const auto& c : cases) {
    EndpointSources sources{fake_env(c.env), c.user, c.machine};
    EXPECT_EQ(effective_base_url(sources), c.base_url) << c.name;
    EXPECT_EQ(resolve_namespace(sources), c.ns) << c.name;
  }
  // Without a build value the default applies unchanged.
  EndpointSources none{fake_env({}), std::nullopt, std::nullopt};
  // No source has the name "X" or an environment member here, so only the last two arguments
  // decide. The default keeps its blanks, unlike values from the other sources.
  EXPECT_EQ(resolve_endpoint_setting(none, "X", &EndpointFile::environment, std::nullopt, " d "),
            (ResolvedSetting{" d ", EndpointSource::Default}));
  // A blank build value counts as not given, so the source is Default and not Build.
  EXPECT_EQ(resolve_endpoint_setting(none, "X", &EndpointFile::environment, "  ", "d").source, EndpointSource::Default);
  EXPECT_EQ(source_name(EndpointSource::Machine), "machine");
}

TEST(EndpointResolution, SocketioPathAndOrchestratorEnvironment) {
  // The path is trimmed, loses its trailing slashes, then gets one in front if needed. So
  // "socket.io/" becomes "socket.io" and then "/socket.io", while "///" shrinks to nothing and
  // ends as "/".
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;
    std::optional<std::string> orchestrator;
  } cases[] = {
      {{}, "/socket.io", std::nullopt},
      {{{"GATEWAY_SOCKETIO_PATH", "/"}}, "/", std::nullopt},
      {{{"GATEWAY_SOCKETIO_PATH", "socket.io/"}}, "/socket.io", std::nullopt},
      {{{"GATEWAY_SOCKETIO_PATH", " /gw/socket.io// "}}, "/gw/socket.io", std::nullopt},
      {{{"GATEWAY_SOCKETIO_PATH", "///"}, {"ORCHESTRATOR_ENVIRONMENT", " qa "}}, "/", "qa"},
      {{{"ORCHESTRATOR_ENVIRONMENT", "  "}}, "/socket.io", std::nullopt},
  };
  for (const auto& c : cases) {
    EndpointSources sources{fake_env(c.env), std::nullopt, std::nullopt};
    EXPECT_EQ(resolve_socketio_path(sources), c.path);
    EXPECT_EQ(resolve_orchestrator_namespace(sources), c.orchestrator);
  }
  // The same setting has two spellings: the variable ORCHESTRATOR_ENVIRONMENT and the file member
  // `environment`. This checks that the file member is used when the variable is unset.
  EndpointFile user;
  user.environment = "staging";
  EXPECT_EQ(resolve_orchestrator_namespace({fake_env({}), user, std::nullopt}), "staging");
}

TEST(EndpointResolution, TelemetryToggles) {
  // The arguments follow the member order otlp, sentry, loki. In the rows below, {} stands for an
  // unset switch, not for off.
  auto toggles = [](std::optional<bool> otlp, std::optional<bool> sentry, std::optional<bool> loki) {
    EndpointFile f;
    f.telemetry = TelemetryToggles{otlp, sentry, loki};
    return std::optional<EndpointFile>(f);
  };
  using K = TelemetryKind;
  // For the off variable only presence counts, so DISABLE_OTLP=0 still switches off. In the blank
  // row, " " in DISABLE_LOKI is skipped and ENABLE_LOKI then gives true. Fall-through works per
  // switch: a user file whose telemetry object is empty still lets the machine file's sentry value
  // apply.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<EndpointFile> user, machine;
    K kind;
    // Compared as an optional, so "unset" and "off" are different results; Loki without any
    // setting must give the former.
    std::optional<bool> on;
  } cases[] = {
      {"sentry on when nothing is set", {}, std::nullopt, std::nullopt, K::Sentry, true},
      {"otlp on when nothing is set", {}, std::nullopt, std::nullopt, K::Otlp, true},
      {"loki unset when nothing is set", {}, std::nullopt, std::nullopt, K::Loki, std::nullopt},
      {"DISABLE_OTLP=0 switches off", {{"DISABLE_OTLP", "0"}}, std::nullopt, std::nullopt, K::Otlp, false},
      {"off wins over on", {{"DISABLE_SENTRY", "1"}, {"ENABLE_SENTRY", "1"}}, std::nullopt, std::nullopt, K::Sentry, false},
      {"blank off variable is unset", {{"DISABLE_LOKI", " "}, {"ENABLE_LOKI", "x"}}, std::nullopt, std::nullopt, K::Loki, true},
      {"on variable over the files", {{"ENABLE_OTLP", "1"}}, toggles(false, {}, {}), std::nullopt, K::Otlp, true},
      {"user file over machine file", {}, toggles({}, {}, false), toggles({}, {}, true), K::Loki, false},
      {"empty telemetry object falls through", {}, toggles({}, {}, {}), toggles({}, false, {}), K::Sentry, false},
      {"file without telemetry falls through", {}, EndpointFile{}, toggles(false, {}, {}), K::Otlp, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(telemetry_toggle_enabled({fake_env(c.env), c.user, c.machine}, c.kind), c.on) << c.name;
}

TEST(EndpointResolution, RegistryMirrors) {
  using List = std::optional<std::vector<std::string>>;
  // Always sets the list, even when it is empty; a file without a list is written as
  // EndpointFile{} in the rows.
  auto mirrors = [](std::vector<std::string> m) {
    EndpointFile f;
    f.registry_mirrors = std::move(m);
    return std::optional<EndpointFile>(f);
  };
  // A variable of separators only is not blank, so it wins and yields an empty list. "a/, b;;c
  // d/" is split at commas, semicolons and white space, the empty pieces are dropped and trailing
  // slashes removed, which leaves a, b, c, d. From the machine list, " b// " becomes "b" and the
  // blank entry disappears.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<EndpointFile> user, machine;
    // Decides the outcome only when no source gives a list: a first-party URL then gives nullopt,
    // any other an empty list.
    std::string base_url;
    List list;
  } cases[] = {
      {"first-party base URL, nothing set", {}, std::nullopt, std::nullopt, "http://localhost:3000", std::nullopt},
      {"custom base URL, nothing set", {}, std::nullopt, std::nullopt, "https://self.example", List(std::vector<std::string>{})},
      {"variable of separators only", {{"REGISTRY_MIRRORS", " , ; "}}, std::nullopt, std::nullopt,
       "http://localhost:3000", List(std::vector<std::string>{})},
      {"variable split and cleaned", {{"REGISTRY_MIRRORS", "a/, b;;c  d/"}}, mirrors({"x"}), std::nullopt,
       "http://localhost:3000", List(std::vector<std::string>{"a", "b", "c", "d"})},
      {"user list, even empty, over the machine list", {}, mirrors({}), mirrors({"m"}), "http://localhost:3000",
       List(std::vector<std::string>{})},
      {"machine list cleaned, order and duplicates kept", {}, EndpointFile{}, mirrors({" b// ", "  ", "a", "b"}),
       "http://localhost:3000", List(std::vector<std::string>{"b", "a", "b"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_registry_mirrors({fake_env(c.env), c.user, c.machine}, c.base_url), c.list) << c.name;
}

// --- URL tests ----------------------------------------------------------------------------------------------

TEST(EndpointUrls, ComparisonFormAndFirstParty) {
  struct Differs {
    const char* a;
    const char* b;
    bool differs;
  } differs[] = {
      {"http://LOCALHOST:3000/", "http://localhost:3000", false},
      {"http://localhost:3000/?x=1", "http://localhost:3000", false},
      {"http://localhost:80", "http://localhost", false},
      {"http://localhost:3001", "http://localhost:3000", true},
      {" https://u:p@Self.Example/app// ", "https://self.example/app#f", false},
      {"https://self.example/App", "https://self.example/app", true},
      {"not a url/", "not a url", false},
      {"Not A Url", "not a url", true},
  };
  for (const auto& c : differs) EXPECT_EQ(endpoint_base_url_differs(c.a, c.b), c.differs) << c.a << " vs " << c.b;
  // Port 443 is dropped because it is the default for https; the same port on an http URL would
  // not be.
  EXPECT_EQ(normalize_endpoint_url(" HTTPS://Self.Example:443/app/ "), "https://self.example/app");

  struct FirstParty {
    const char* url;
    bool first_party;
  } first_party[] = {
      {"http://127.0.0.1:8080", true}, {"http://LOCALHOST:1/x", true}, {"http://[::1]:3000", false},
      {"text that is not a URL", false}, {"https://127.0.0.2", false}, {"mailto:a@localhost", false},
  };
  for (const auto& c : first_party) EXPECT_EQ(is_first_party_endpoint(c.url), c.first_party) << c.url;
}

// --- The files ----------------------------------------------------------------------------------------------

TEST(EndpointFiles, ReadingAFile) {
  TempDir dir;
  const auto p = dir.path() / "endpoint.json";
  // The result has two layers: ok() says whether reading worked, the optional inside says whether
  // there was a file. A missing file is therefore a success without a value.
  auto missing = read_endpoint_file(p);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  write_all(p, " \n\t");
  auto empty = read_endpoint_file(p);
  ASSERT_TRUE(empty.ok());
  // Compares the optional with a file, so it also fails if white space were reported as a missing
  // file.
  EXPECT_EQ(*empty, EndpointFile{});

  write_all(p, R"({"namespace":"a","namespace":"b"})");
  auto dup = read_endpoint_file(p);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().starts_with("invalid " + p.string() + ": ")) << dup.error();
  // The message has to name the repeated key, so that a user can find it in the file.
  EXPECT_NE(dup.error().find("namespace"), std::string::npos) << dup.error();

  // The byte 0xff never occurs in UTF-8. The expected prefix is "failed to read" and not
  // "invalid", so bad encoding is reported as a reading error, not as a parsing one.
  write_all(p, "{\"namespace\":\"\xff\"}");
  auto bytes = read_endpoint_file(p);
  ASSERT_FALSE(bytes.ok());
  EXPECT_TRUE(bytes.error().starts_with("failed to read " + p.string() + ": ")) << bytes.error();

  // A folder at the path exists but cannot be read as a file, so it must give an error and not
  // pass for missing.
  auto folder = read_endpoint_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().starts_with("failed to read ")) << folder.error();

  // A broken file is reported once on standard error and then treated as missing.
  write_all(p, R"({"base_url":3000})");
  ::testing::internal::CaptureStderr();
  auto loaded = load_endpoint_file(p, "user");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded.has_value());
  EXPECT_TRUE(err.starts_with("[endpoint_config] ignoring user config: invalid " + p.string() + ": ")) << err;
  // Exactly one line break means that the parser's explanation does not spread over several lines
  // of the log.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  ::testing::internal::CaptureStderr();
  // A missing file is the normal case on most machines, so it must not print anything.
  EXPECT_FALSE(load_endpoint_file(dir.path() / "absent.json", "machine").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The file holds a few URLs: one past the size bound is refused without being read whole (a 512 MB file took
// 578 MB and 11 s), and the loader then ignores it with its one line.
TEST(EndpointFiles, AFileAboveTheSizeBoundIsRefused) {
  TempDir dir;
  const auto p = dir.path() / "endpoint.json";
  const std::string object = R"({"namespace":"n"})";
  // The number is written out on purpose: a change to kMaxEndpointFileBytes makes this test fail
  // until the message here is changed with it.
  const std::string too_large = fmt::format("failed to read {}: the file is larger than 65536 bytes", p.string());
  struct Case {
    const char* what;
    std::uintmax_t size;  // the object padded with blanks, or a sparse file of NUL bytes when `sparse`
    bool sparse;
    std::string error;    // empty: read
  } cases[] = {
      {"at the bound", kMaxEndpointFileBytes, false, ""},
      {"one byte past it", kMaxEndpointFileBytes + 1, false, too_large},
      {"512 MB", std::uintmax_t{512} * 1024 * 1024, true, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a file. On the first pass there is nothing to remove, which is not
    // an error.
    stdfs::remove(p);
    if (c.sparse) {
      write_all(p, "");
      // Extends the file without writing its content, so the 512 MB case is quick to set up where
      // sparse files are supported.
      stdfs::resize_file(p, c.size);
    } else {
      // The object takes 17 bytes, so the case at the bound adds 65519 blanks. White space after
      // the object is valid, which leaves the size as the only reason for a refusal.
      write_all(p, object + std::string(c.size - object.size(), ' '));
    }
    auto read = read_endpoint_file(p);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ((*read)->namespace_name, std::optional<std::string>("n"));
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.error);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_endpoint_file(p, "user").has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[endpoint_config] ignoring user config: " + c.error + "\n");
  }
}

// The known folders of a test: drive C: is a temporary folder.
class EndpointPaths : public ::testing::Test {
 protected:
  // Must stay the first member: drive_c takes its path, and members are destroyed in reverse
  // order, so the folder outlives the variables that point into it.
  TempDir drive;
  ScopedEnv drive_c{"VARNEX_DRIVE_C", drive.path().string()};
  // With an override left over from the caller's environment, the tests would read and save that
  // file instead of the one under the temporary drive.
  ScopedEnv user_override{"VARNEX_USER_ENDPOINT_CONFIG", std::nullopt};
  ScopedEnv machine_override{"VARNEX_MACHINE_ENDPOINT_CONFIG", std::nullopt};
  ScopedEnv profile{"USERPROFILE", "C:\\Users\\ana"};
  ScopedEnv appdata{"APPDATA", "C:\\Users\\ana\\AppData\\Roaming"};
  ScopedEnv programdata{"ProgramData", "C:\\ProgramData"};
};

TEST_F(EndpointPaths, KnownFoldersThroughTheDriveMap) {
  EXPECT_EQ(user_endpoint_config_path(), drive.path() / "Users/ana/AppData/Roaming/Varnex/endpoint.json");
  EXPECT_EQ(machine_endpoint_config_path(), drive.path() / "ProgramData/Varnex/Desktop/endpoint.json");
  {
    // An override is trimmed and otherwise taken as given, so a relative path stays relative and
    // gets no extension. A path with a drive letter still goes through the drive map:
    // C:\cfg\machine.json becomes cfg/machine.json below the temporary folder.
    ScopedEnv u("VARNEX_USER_ENDPOINT_CONFIG", " relative/endpoint ");
    ScopedEnv m("VARNEX_MACHINE_ENDPOINT_CONFIG", "C:\\cfg\\machine.json");
    EXPECT_EQ(user_endpoint_config_path(), stdfs::path("relative/endpoint"));
    EXPECT_EQ(machine_endpoint_config_path(), drive.path() / "cfg/machine.json");
  }
  {
    ScopedEnv u("VARNEX_USER_ENDPOINT_CONFIG", "  ");
    EXPECT_EQ(user_endpoint_config_path(), drive.path() / "Users/ana/AppData/Roaming/Varnex/endpoint.json");
  }
}

TEST_F(EndpointPaths, EmptyKnownFolderVariablesNeverGiveARelativePath) {
  // An empty variable joined with Varnex\endpoint.json would give a relative path, and the file
  // would end up wherever the program was started.
  ScopedEnv a("APPDATA", "");
  ScopedEnv p("ProgramData", "");
  for (const auto& path : {user_endpoint_config_path(), machine_endpoint_config_path()})
    EXPECT_TRUE(path.empty() || path.is_absolute()) << path;
  // With APPDATA empty, the user path is built from USERPROFILE instead: C:\Users\ana plus
  // AppData\Roaming.
  EXPECT_EQ(user_endpoint_config_path(), drive.path() / "Users/ana/AppData/Roaming/Varnex/endpoint.json");

  // Saving with an empty APPDATA writes nothing into the working folder.
  TempDir work;
  auto cwd = stdfs::current_path();
  stdfs::current_path(work.path());
  auto saved = save_user_endpoint_file(file_with("https://x.example"));
  // The working folder belongs to the whole process, so it is put back before the first ASSERT can
  // leave the test and before `work` is deleted.
  stdfs::current_path(cwd);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->is_absolute());
  EXPECT_TRUE(stdfs::is_empty(work.path()));
}

TEST_F(EndpointPaths, SavingWritesThePrettyFormAndNothingElse) {
  EXPECT_FALSE(endpoint_settings_available());
  EndpointFile f = file_with("https://self.example", "dev");
  auto saved = save_user_endpoint_file(f);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, user_endpoint_config_path());
  EXPECT_EQ(read_all(*saved), "{\n  \"base_url\": \"https://self.example\",\n  \"namespace\": \"dev\"\n}");
  // Listing the folder shows that the temporary file was renamed and not copied: only
  // endpoint.json may remain.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(saved->parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"endpoint.json"});
  EXPECT_TRUE(endpoint_settings_available());

  // An empty machine file alone also counts.
  stdfs::remove(*saved);
  write_all(machine_endpoint_config_path(), "");
  EXPECT_TRUE(endpoint_settings_available());

  // A parent that cannot be created is reported with the folder.
  write_all(drive.path() / "blocked", "a file");
  // The parent "blocked" is a regular file, so creating it as a folder fails for any user, even
  // one whom permissions would not stop.
  ScopedEnv u("VARNEX_USER_ENDPOINT_CONFIG", (drive.path() / "blocked" / "endpoint.json").string());
  auto failed = save_user_endpoint_file(f);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("create " + (drive.path() / "blocked").string() + ": ")) << failed.error();
}

// Writers killed at random moments leave either the old or the new document, never a mix; the temporary
// files they leave are removed at the next start.
TEST_F(EndpointPaths, AKilledWriterLeavesAWholeFile) {
  // The two documents differ in every letter of the namespace and in length, so a cut-off file or
  // a mixture of both equals neither.
  const EndpointFile a = file_with("https://a.example", std::string(2000, 'a'));
  const EndpointFile b = file_with("https://b.example", std::string(3000, 'b'));
  // Puts a whole file in place before the first kill; without it, a writer killed early could
  // leave no file and has_value() would fail.
  ASSERT_TRUE(save_user_endpoint_file(a).ok());
  const auto path = user_endpoint_config_path();
  // The fixed seed repeats the same delays in every run, though where a kill lands still depends
  // on scheduling.
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    pid_t child = ::fork();
    // Must stop the test here when fork fails: the kill below would otherwise be given -1, which
    // signals every process the user may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must never leave this loop. If it returned, it would run the fixture's
      // destructors and delete the folder the parent is still using. It writes b first, then a,
      // and so on in turn.
      for (int i = 0;; ++i) (void)save_user_endpoint_file(i % 2 ? a : b);
    }
    // Waits 200 to 3199 microseconds, to hit different points of a save. SIGKILL lets the child
    // clean up nothing, and the parent waits for its end before reading, so no write is still
    // under way.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto r = read_endpoint_file(path);
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(**r == a || **r == b) << "round " << round;
  }
  // Leftovers of the killed writers (and one made by hand, in case every kill fell between writes).
  write_all(path.parent_path() / "endpoint.json.tmp-0123456789abcdef", "{\"base_");
  // Shares the prefix but not the form of the suffix, which is 16 hexadecimal digits in the file
  // above. Clean-up must leave it alone, since it may belong to someone else.
  write_all(path.parent_path() / "endpoint.json.tmp-notours", "x");
  remove_stale_endpoint_temporaries();
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
  // A directory listing comes in no particular order, so it is sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"endpoint.json", "endpoint.json.tmp-notours"}));
}

// The process-wide values are fixed at first use: run in a child process so this one keeps its own.
TEST_F(EndpointPaths, ProcessWideValuesComeFromTheFilesOnceAndABrokenUserFileFallsThrough) {
  // The repeated namespace invalidates the whole user file, so its loki switch is lost as well and
  // the machine file's false is expected.
  write_all(user_endpoint_config_path(), R"({"namespace":"u","namespace":"v","telemetry":{"loki":true}})");
  write_all(machine_endpoint_config_path(),
            R"({"base_url":"https://machine.example/","namespace":"m","telemetry":{"loki":false}})");
  // The child passes its verdict back as the exit code, and the pattern is matched against its
  // standard error. A forked child inherits values already computed, so no earlier test in this
  // process may call the process-wide functions outside such a child. The empty mirror list
  // follows from the custom base URL of the machine file.
  EXPECT_EXIT(
      {
        ::unsetenv("VARNEX_BASE_URL");
        ::unsetenv("NAMESPACE");
        ::unsetenv("REGISTRY_MIRRORS");
        ::unsetenv("DISABLE_LOKI");
        ::unsetenv("ENABLE_LOKI");
        bool ok = base_url_static() == "https://machine.example" && namespace_static() == "m" &&
                  telemetry_toggle_enabled(TelemetryKind::Loki) == false && registry_mirrors_static() &&
                  registry_mirrors_static()->empty() && effective_base_url().source == EndpointSource::Machine;
        // Later changes do not move the fixed values; the base URL's source is asked afresh.
        ::setenv("VARNEX_BASE_URL", "https://env.example", 1);
        stdfs::remove(machine_endpoint_config_path());
        ok = ok && base_url_static() == "https://machine.example" && namespace_static() == "m" &&
             effective_base_url().source == EndpointSource::Env;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "\\[endpoint_config\\] ignoring user config: invalid ");
}

}  // namespace
}  // namespace varnex::endpoint_config
