/*
 * Pins down how endpoint overrides move from switches into environment variables, then into
 * relaunch arguments and the machine endpoint file, and how values are resolved from the two. The
 * fixture clears the variables involved and points the machine endpoint path into a temporary
 * folder, so neither the developer's environment nor a real configuration decides a result. Each
 * test then adds just the variables or file text its case needs. The resolve_ functions are asked
 * again after each change, whereas resolved_namespace must keep its first answer for the whole
 * process.
 */
#include "installer/src/base/endpoints.h"

#include "common/fs/atomic_file.h"
#include "common/testing/file_text.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

namespace varnex::installer {
namespace {

using ::varnex::testing_support::read_text;
using ::varnex::testing_support::write_text;

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Every override variable unset, the machine endpoint file in a folder of the test's own.
struct EndpointFixture : ::testing::Test {
  // Declaration order matters: file is built from tmp, so tmp comes first, and env comes last so
  // that it is destroyed before the folder.
  TempDir tmp;
  std::filesystem::path file = tmp.path() / "machine" / "endpoint.json";
  std::vector<std::unique_ptr<ScopedEnv>> env;
  EndpointFixture() {
    for (const auto& row : kEndpointOverrides) unset(row.variable);
    // These two are not rows of kEndpointOverrides, so the loop above does not clear them, yet the
    // resolution tests depend on them being absent.
    for (const char* v : {"NAMESPACE", "OTLP_ENDPOINT"}) unset(v);
    set("VARNEX_MACHINE_ENDPOINT_CONFIG", "  " + file.string() + "  ");
    set("VARNEX_DRIVE_C", tmp.path().string());
    set("ProgramData", "C:\\ProgramData");
  }
  // A second call for the same name adds another entry and leaves the earlier one alive; the
  // newest value is the one the test sees.
  void set(std::string_view name, std::string value) {
    env.push_back(std::make_unique<ScopedEnv>(std::string(name), std::move(value)));
  }
  void unset(std::string_view name) { env.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt)); }
  // Sorted because directory iteration has no specified order and tests pick names by position.
  // The folder must exist, or the iterator throws.
  std::vector<std::string> dir_names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(EndpointFixture, SwitchesSetTheirVariablesLastOneWins) {
  const std::vector<std::string> args{"--stage1", "--base-url=  http://a.example/ ", "--namespace=\"\"",
                                      "--base-url=\"http://b.example/\"", "--image-url=   "};
  const auto names = apply_endpoint_override_args(args);
  // One name although --base-url occurs twice; the quotes-only namespace and the blank image URL
  // set nothing.
  EXPECT_EQ(names, std::vector<std::string>{"VARNEX_BASE_URL"});
  EXPECT_EQ(quoted_name_list(names), "[\"VARNEX_BASE_URL\"]");
  // The quotes are gone but the final slash stays: switches are not slash-trimmed at this stage.
  EXPECT_STREQ(std::getenv("VARNEX_BASE_URL"), "http://b.example/");
  EXPECT_EQ(std::getenv("VARNEX_NAMESPACE"), nullptr);
  EXPECT_EQ(std::getenv("VARNEX_IMAGE_URL"), nullptr);

  // The gateway path is expected before the namespace, which is neither the order of first
  // appearance nor that of the table, but fits the place of the winning last --namespace.
  const std::vector<std::string> both{"--namespace=a", "--socketio-path=/s", "--namespace=b"};
  EXPECT_EQ(apply_endpoint_override_args(both),
            (std::vector<std::string>{"VARNEX_GATEWAY_SOCKETIO_PATH", "VARNEX_NAMESPACE"}));
  EXPECT_STREQ(std::getenv("VARNEX_NAMESPACE"), "b");
  EXPECT_EQ(quoted_name_list(std::vector<std::string>{"A", "B"}), "[\"A\", \"B\"]");
}

TEST_F(EndpointFixture, RelaunchCarriesOverridesKnownOnlyFromTheEnvironment) {
  set("VARNEX_NAMESPACE", " staging ");
  set("VARNEX_BASE_URL", "http://svc.example/");
  set("VARNEX_IMAGE_URL", "   ");
  // " staging " is carried trimmed and the blank image URL is left out. The base URL comes first
  // as in the table, although it was set second.
  EXPECT_EQ(endpoint_override_relaunch_args(std::vector<std::string>{"--stage1"}),
            (std::vector<std::string>{"--base-url=http://svc.example/", "--namespace=staging"}));
  // A switch already given is not repeated: as the last occurrence wins, an added copy from the
  // environment would displace it.
  EXPECT_EQ(endpoint_override_relaunch_args(std::vector<std::string>{"--namespace=x"}),
            (std::vector<std::string>{"--base-url=http://svc.example/"}));
  EXPECT_TRUE(is_endpoint_override_arg("--socketio-path=/x"));
  // The prefix includes "=", so the bare switch name does not count.
  EXPECT_FALSE(is_endpoint_override_arg("--base-url"));
  EXPECT_FALSE(is_endpoint_override_arg("--stage1"));
}

TEST_F(EndpointFixture, NoOverrideLeavesTheFileAlone) {
  auto keys = persist_endpoint_overrides();
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_TRUE(keys->empty());
  // Without an override not even the parent folder may appear.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

TEST_F(EndpointFixture, PersistKeepsOtherKeysSortedAndTrimsSlashes) {
  std::filesystem::create_directories(file.parent_path());
  // Keys are out of order on both levels, so the expected text below proves that nested objects
  // are sorted too.
  write_text(file, R"({"telemetry":{"sentry":true,"otlp":false},"base_url":"http://keep.example","image_url":"old"})");
  set("VARNEX_IMAGE_URL", " http://localhost:3000/img.gz/ ");
  set("VARNEX_BASE_URL", "");
  // A link where the old fixed temporary name was: never written through.
  const auto victim = tmp.path() / "victim";
  write_text(victim, "victim");
  std::filesystem::create_symlink(victim, file.parent_path() / "endpoint.json.tmp");

  auto keys = persist_endpoint_overrides();
  ASSERT_TRUE(keys) << keys.error();
  // An empty VARNEX_BASE_URL is no override, so the stored base_url survives and is not reported.
  EXPECT_EQ(*keys, std::vector<std::string>{"image_url"});
  EXPECT_EQ(read_text(file), "{\n"
                             "  \"base_url\": \"http://keep.example\",\n"
                             "  \"image_url\": \"http://localhost:3000/img.gz\",\n"
                             "  \"telemetry\": {\n"
                             "    \"otlp\": false,\n"
                             "    \"sentry\": true\n"
                             "  }\n"
                             "}");
  EXPECT_EQ(read_text(victim), "victim");
  // The second name is the link planted above; a leftover temporary file would show up as a third.
  EXPECT_EQ(dir_names(), (std::vector<std::string>{"endpoint.json", "endpoint.json.tmp"}));
}

TEST_F(EndpointFixture, InvalidFileIsSetAsideUnreadableOneIsKept) {
  std::filesystem::create_directories(file.parent_path());
  // Well-formed apart from the repeated key, which alone makes the file invalid.
  const std::string invalid = R"({"base_url":"a","base_url":"b"})";
  write_text(file, invalid);
  set("VARNEX_NAMESPACE", "ns");
  auto keys = persist_endpoint_overrides();
  ASSERT_TRUE(keys) << keys.error();
  // The new file starts from nothing: neither base_url of the invalid one is carried over.
  EXPECT_EQ(read_text(file), "{\n  \"namespace\": \"ns\"\n}");
  const auto names = dir_names();
  ASSERT_EQ(names.size(), 2u);
  // "endpoint.json" sorts before any longer name that begins with it, so index 1 is the file set
  // aside.
  EXPECT_TRUE(names[1].starts_with("endpoint.json.corrupt-")) << names[1];
  EXPECT_EQ(read_text(file.parent_path() / names[1]), invalid);

  // Too large to read: persisting fails and the file stays as it was.
  const std::string big = "{\"x\":\"" + std::string(1024 * 1024 + 1, 'a') + "\"}";
  // The text is valid JSON of 1048577 + 8 = 1048585 bytes, so size is the sole reason to refuse
  // it.
  write_text(file, big);
  EXPECT_FALSE(persist_endpoint_overrides());
  EXPECT_EQ(read_text(file), big);

  // Something that cannot be read as a file at all: fails, nothing replaced.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(persist_endpoint_overrides());
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(EndpointFixture, LoadReadsTheSameFileStrictly) {
  std::filesystem::create_directories(file.parent_path());
  // The unknown key "extra" does not make the file invalid.
  write_text(file, R"({"image_url":"https://i.example/x","namespace":"n","extra":[1],"telemetry":{"otlp":false}})");
  auto m = load_machine_endpoint();
  EXPECT_EQ(m.image_url, "https://i.example/x");
  EXPECT_EQ(m.namespace_name, "n");
  EXPECT_FALSE(m.base_url);
  EXPECT_EQ(m.telemetry.otlp, false);
  // A repeated key, a string where a boolean belongs, a top level that is no object, and cut-off
  // text: one bad part discards the whole file, including fields that could be read.
  for (const char* bad : {R"({"image_url":"a","image_url":"b"})", R"({"telemetry":{"otlp":"false"}})", "[1]", "{"}) {
    write_text(file, bad);
    EXPECT_EQ(load_machine_endpoint(), MachineEndpoint{}) << bad;
  }
  std::filesystem::remove(file);
  EXPECT_EQ(load_machine_endpoint(), MachineEndpoint{});
}

TEST_F(EndpointFixture, ImageUrlResolution) {
  EXPECT_EQ(resolve_image_url(), "http://localhost:3000/windows/varnex.wsl.gz");
  std::filesystem::create_directories(file.parent_path());
  write_text(file, R"({"image_url":"  https://file.example/img/  "})");
  // Spaces are trimmed but the final slash stays, unlike in resolve_base_url and in the persisted
  // image_url.
  EXPECT_EQ(resolve_image_url(), "https://file.example/img/");
  set("VARNEX_IMAGE_URL", " https://env.example/x/ ");
  // The variable takes precedence over the file, which still holds the other URL.
  EXPECT_EQ(resolve_image_url(), "https://env.example/x/");
}

TEST_F(EndpointFixture, ServiceValuesResolveFromTheirVariables) {
  EXPECT_EQ(resolve_base_url(), "http://localhost:3000");
  EXPECT_EQ(resolve_namespace_value(), "prod");
  set("VARNEX_BASE_URL", " https://svc.example// ");
  set("VARNEX_NAMESPACE", "from-switch");  // what the switch persists, not what the installer reports under
  set("OTLP_ENDPOINT", "http://collector.example:4318/");
  EXPECT_EQ(resolve_base_url(), "https://svc.example");
  EXPECT_EQ(resolve_namespace_value(), "prod");
  EXPECT_EQ(resolve_otlp_endpoint(), "http://collector.example:4318");
  // Slashes alone leave nothing once trimmed: the default stands in.
  set("VARNEX_BASE_URL", " // ");
  EXPECT_EQ(resolve_base_url(), "http://localhost:3000");
  set("NAMESPACE", "staging");
  EXPECT_EQ(resolve_namespace_value(), "staging");
  // Fixed at first use.
  const std::string first = resolved_namespace();
  set("NAMESPACE", "other");
  // Compared with the earlier answer, not with "staging", because any earlier call in the same
  // process would already have fixed the value.
  EXPECT_EQ(resolved_namespace(), first);
}

}  // namespace
}  // namespace varnex::installer
