/*
 * Checks the pure text functions of the SSH configuration code with fixed inputs; they need no
 * files or environment variables, hence no fixture.
 */
#include "desktop/src/utils/ssh_config.h"

#include <gtest/gtest.h>

namespace varnex::desktop::utils {
namespace {

// The quoted case shows that `#` starts a comment only at the beginning of a line and that quotes
// survive splitting.
TEST(SplitConfigLine, KeywordAndValueForms) {
  using KV = std::optional<std::pair<std::string, std::string>>;
  struct {
    const char* line;
    KV expected;
  } cases[] = {
      {"", std::nullopt},
      {"   # comment", std::nullopt},
      {"Port 22", KV({"Port", "22"})},
      {"Port=22", KV({"Port", "22"})},
      {"Port= 22", KV({"Port", "22"})},
      {"Port = 22", KV({"Port", "22"})},
      {"  IdentityFile \t ~/.ssh/id  ", KV({"IdentityFile", "~/.ssh/id"})},
      {"IdentityFile \"~/x y\" # not a comment", KV({"IdentityFile", "\"~/x y\" # not a comment"})},
      {"Compression", KV({"Compression", ""})},
  };
  for (const auto& c : cases) EXPECT_EQ(split_config_line(c.line), c.expected) << c.line;
}

// The second Host line matters: it shows that collecting resumes after a Match block. The repeated
// id_work differs in quoting and keyword case, yet counts as the same value.
TEST(ParseIdentityFiles, OutsideMatchBlocksInOrderEachOnce) {
  const char* text =
      "IdentityFile ~/.ssh/top\r\n"
      "Host *\n"
      "  identityfile \"~/.ssh/id_work\"\n"
      "Match host secret\n"
      "  IdentityFile ~/.ssh/in_match\n"
      "Host concrete\n"
      "  IDENTITYFILE=~/.ssh/id_work\n"
      "  IdentityFile \"\"\n"
      "  IdentityFile ~/.ssh/last\n";
  EXPECT_EQ(parse_identity_files(text), (std::vector<std::string>{"~/.ssh/top", "~/.ssh/id_work", "~/.ssh/last"}));
}

// `id_ecdsa` precedes `id_ed25519` because `c` sorts before `d`. The agent texts start with a
// name, so they follow paths that start with a drive or root.
TEST(ComparePathText, ComponentOrder) {
  struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {R"(C:\u\.ssh\id_ecdsa)", R"(C:\u\.ssh\id_ed25519)", -1},
      {R"(C:\u\.ssh\id_ed25519)", R"(C:\u\.ssh\id_rsa)", -1},
      {R"(C:\u\.ssh\id_rsa)", "<agent>/SHA256:abc", -1},
      {"/home/u/.ssh/id_rsa", "<agent>/SHA256:abc", -1},
      {R"(C:\u\key)", "C:/u//key", 0},
      {"/a/b", "/a/b/c", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_path_text(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign exactly, which works because results are only -1,
    // 0 or 1.
    EXPECT_EQ(compare_path_text(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace varnex::desktop::utils
