#include "installer/src/setup/step_rules.h"

#include <gtest/gtest.h>

namespace varnex::installer {
namespace {

TEST(ImageUrlPolicy, SchemesAndLoopbackHosts) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"  HTTPS://images.example/varnex.wsl.gz  ", true},
      {"http://LOCALHOST:8080/x", true},
      {"http://[::1]:3000/x", true},
      {"http://127.0.0.1/x", true},
      {"http://localhost.evil.example/x", false},
      {"http://127.0.0.2/x", false},
      {"ftp://localhost/x", false},
      {"localhost/x", false},
      {"", false},
      {"http://example.com/x", false},
      // The text before the first ':' is not the host: this is fetched from evil.example in the clear.
      {"http://localhost:x@evil.example/i.gz", false},
      {"http://localhost@evil.example/i.gz", false},
      // User info towards a loopback host is refused too: no credentials over plain http.
      {"http://user:secret@localhost/i.gz", false},
      {"http://0x7f.0.0.1/x", true},  // browsers read this as 127.0.0.1
      {"https://user:pw@images.example/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(image_url_allowed(c.url), c.allowed) << c.url;
}

TEST(ImageUrlPolicy, RefusalTextCarriesNoSecrets) {
  EXPECT_EQ(insecure_image_url_error("http://bob:hunter2@evil.example/i.gz?token=abc"),
            "Refusing to download the VM image over an insecure URL: http://evil.example/i.gz. Use https:// "
            "(plain http:// is only allowed for localhost).");
}

TEST(MasterInstallerChoice, ByExactVersion) {
  const std::string expected = "Varnex Desktop_3.0.17_x64-setup.exe";
  EXPECT_EQ(master_installer_file_name("3.0.17"), expected);
  auto pick = [](std::vector<std::string> names) { return select_master_installer(names, "3.0.17"); };

  EXPECT_EQ(std::get<std::string>(pick({"notes.txt", expected})), expected);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(pick({"notes.txt", "varnex desktop_3.0.17_x64-setup.exe"})));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(pick({})));
  EXPECT_EQ(std::get<MasterChoiceFailure>(pick({"Varnex Desktop_3.0.16_x64-setup.exe"})).message,
            "master installer version mismatch: expected " + expected + ", found Varnex Desktop_3.0.16_x64-setup.exe");
  EXPECT_EQ(std::get<std::string>(pick({"Varnex Desktop_3.0.16_x64-setup.exe", expected})), expected);
  EXPECT_EQ(std::get<MasterChoiceFailure>(pick({expected, expected})).message,
            "multiple master installers match target version 3.0.17: " + expected + ", " + expected);
  EXPECT_EQ(master_version_from_file_name("Varnex Desktop__x64-setup.exe"), "");
  EXPECT_FALSE(master_version_from_file_name("Varnex Desktop_x64-setup.exe"));
}

TEST(StepTexts, FilledTemplates) {
  EXPECT_EQ(master_not_found_error(),
            "master installer not found: expected exact target Varnex Desktop_3.0.17_x64-setup.exe beside the "
            "bootstrapper or in deterministic dev build roots");
  EXPECT_EQ(master_launch_error("denied"), "failed to launch master installer: denied");
  EXPECT_EQ(integrity_error("C:\\p.exe", "bad signature"), "bad signature: C:\\p.exe");
  EXPECT_EQ(inspect_error("C:\\d", "gone"), "could not inspect C:\\d: gone");
  EXPECT_EQ(e2e_dir_error("x"), "create E2E pause directory: x");
  EXPECT_EQ(e2e_marker_error("x"), "write E2E pause marker: x");
  EXPECT_EQ(legacy_spawn_error("C:\\u.exe", "x"), "spawn legacy uninstaller 'C:\\u.exe': x");
  EXPECT_EQ(one_line("  Error:\r\n  0x1\t\tdone \n"), "Error: 0x1 done");
}

}  // namespace
}  // namespace varnex::installer
