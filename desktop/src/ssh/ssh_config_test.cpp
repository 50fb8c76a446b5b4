/*
 * Checks the SSH configuration parsers, jump-host expansion and settings checks against tables of
 * input and expected result. The parsers take literal text, while ConfigFileTest writes real files
 * and points VARNEX_SSH_CONFIG_PATH at them, so read_config_hosts and identity_files run from path
 * lookup to log line. Expected records come from host(), and names_of() shrinks results to names
 * where only order and the implicit mark matter. A log::ScopedCapture has to be in place before
 * the call whose messages a test looks for.
 */
#include "desktop/src/ssh/ssh_config.h"

#include <gtest/gtest.h>

namespace varnex::desktop::ssh {
namespace {

// A single `=` with blanks on either side separates like plain blanks do, and outer blanks are
// dropped. Quotes and a trailing `# ...` stay in the value, so callers strip quotes themselves. A
// lone keyword gives an empty value, not nullopt.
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

// The value before the first Host counts, and its CRLF ending leaves no `\r` behind. A Match block
// hides its values until the next Host line. The quoted and the `=` form of id_work are equal once
// the quotes are gone, so the first position is kept, and an empty quoted value is dropped.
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

// The drive case against `<agent>` needs the component rule: by bytes alone `C` (0x43) would sort
// after `<` (0x3C). A path that is a prefix of another comes first.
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
    // Swapping the arguments must flip the sign exactly, which a sort relying on this order needs;
    // equal paths give 0 both ways.
    EXPECT_EQ(compare_path_text(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace varnex::desktop::ssh

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/log/log.h"

namespace varnex::desktop::ssh {
namespace {

// Fields not passed stay empty, which is also what the parser must leave for options a block
// doesn't set. A block without HostName is expected to use its alias as hostname.
SshHostSpec host(std::string name, std::string hostname, std::string user = "", std::string port = "",
                 std::string jump = "", bool implicit = false) {
  SshHostSpec h;
  h.name = std::move(name);
  h.hostname = std::move(hostname);
  h.user = std::move(user);
  h.port = std::move(port);
  h.proxy_jump = std::move(jump);
  h.implicit = implicit;
  return h;
}

// A trailing `*` marks an implicit host, so one string list checks order and origin together.
std::vector<std::string> names_of(const std::vector<SshHostSpec>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.name + (h.implicit ? "*" : ""));
  return out;
}

TEST(ParseSshConfig, HostBlocksDefaultsAndPatterns) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<SshHostSpec> expected;
  };
  // Defaults reach hosts from blocks placed earlier too: `a` keeps its own port 2200 and takes
  // user dflt from the later `Host *`. They are not matched against the alias, so `x` gets user
  // corp from `*.corp !bastion`. A repeated alias is not merged: the second block's Port 1 is
  // lost.
  const Case cases[] = {
      {"two aliases share a block", "Host a b\n  HostName h.example\n  User ana\n",
       {host("a", "h.example", "ana"), host("b", "h.example", "ana")}},
      {"wildcard block at the end supplies defaults; own value wins",
       "Host a\n  Port 2200\nHost b\n  User own\nHost *\n  User dflt\n  Port 22\n",
       {host("a", "a", "dflt", "2200"), host("b", "b", "own", "22")}},
      {"first block naming an alias wins", "Host a\n  User first\nHost a\n  User second\n  Port 1\n",
       {host("a", "a", "first")}},
      {"wildcard and negation supply defaults, produce nothing",
       "Host *.corp !bastion\n  User corp\nHost x\n", {host("x", "x", "corp")}},
      {"concrete alias beside a wildcard: produced, no defaults", "Host web *.corp\n  User w\nHost y\n",
       {host("web", "web", "w"), host("y", "y")}},
      {"Match lines ignored until the next Host", "Host a\nMatch user bob\n  User m\nHost b\n  User b1\n",
       {host("a", "a"), host("b", "b", "b1")}},
      {"options before the first Host are not used", "User top\nHost a\n", {host("a", "a")}},
      {"ProxyJump NONE and keyword case", "HOST a\n  proxyjump NONE\n  PROXYCOMMAND none\n", {host("a", "a")}},
      {"Include is kept, never followed", "Include ~/.ssh/config\nHost a\n  Include config.d/*\n",
       {host("a", "a")}},
      {"CRLF and = forms", "Host a\r\n  Port=2222\r\n  User = u\r\n", {host("a", "a", "u", "2222")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ssh_config(c.text), c.expected) << c.what;

  // ForwardAgent is stored in lower case when it is yes, while an explicit no becomes the same
  // empty text as an unset option.
  auto fa = parse_ssh_config("Host y\n ForwardAgent Yes\n ServerAliveInterval 30\nHost n\n ForwardAgent no\n");
  ASSERT_EQ(fa.size(), 2u);
  EXPECT_EQ(fa[0].forward_agent, "yes");
  EXPECT_EQ(fa[0].server_alive_interval, "30");
  EXPECT_EQ(fa[1].forward_agent, "");
}

// The user ends at the last `@`, so `a@b@c` names c. Empty parts vanish, including `:22` once its
// port is cut, and `:ssh` stays because it is not numeric. IPv6 brackets are kept here, whereas
// parse_manual_host removes them.
TEST(ProxyJumpAliases, PartsUsersAndPorts) {
  using V = std::vector<std::string>;
  struct {
    const char* value;
    V expected;
  } cases[] = {
      {"", V{}},
      {" None ", V{}},
      {"ana@jump1:2222, jump2", V{"jump1", "jump2"}},
      {"[fe80::1]:22", V{"[fe80::1]"}},
      {"jump:ssh", V{"jump:ssh"}},
      {"a@b@c,,:22", V{"c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_jump_aliases(c.value), c.expected) << c.value;
}

TEST(ExpandProxyJumps, ChainsCyclesAndUnknownAliases) {
  log::ScopedCapture capture;
  // A cycle a -> b -> c -> a ends once every name was visited.
  auto r = expand_proxy_jumps({host("a", "a", "", "", "b")}, {host("b", "b", "", "", "c"), host("c", "c", "", "", "a")});
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"a", "b*", "c*"}));
  // The stack takes the last alias first.
  r = expand_proxy_jumps({host("h", "h", "", "", "j1,j2")}, {host("j1", "j1"), host("j2", "j2")});
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"h", "j2*", "j1*"}));
  // This has to run before the unknown alias below is expanded, since one capture collects the
  // messages of the whole test.
  EXPECT_FALSE(capture.sink().contains("unknown alias"));
  // An unknown alias named twice is reported once.
  r = expand_proxy_jumps({host("h", "h", "", "", "gone"), host("g", "g", "", "", "gone")}, {});
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"h", "g"}));
  int warnings = 0;
  for (const auto& m : capture.sink().messages())
    warnings += m == "[ssh_config] ProxyJump references unknown alias 'gone' (not in ~/.ssh/config); skipping";
  EXPECT_EQ(warnings, 1);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // The process id and test name keep folders apart when test processes run in parallel. The
  // variable is process-wide, so TearDown unsets it before later tests look up a path.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ssh-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "config").string();
    ::setenv("VARNEX_SSH_CONFIG_PATH", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VARNEX_SSH_CONFIG_PATH");
    std::filesystem::remove_all(dir_);
  }
  // Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of the
  // statement, so the content is on disk before a reader opens it, and earlier content is
  // replaced.
  void write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ConfigFileTest, IncludeCycleAndTildeIdentityFiles) {
  // The file includes itself and a second file that includes it back: neither is followed.
  std::ofstream(dir_ / "other") << "Include " << path_ << "\nHost from-other\n";
  write("Include " + path_ + "\nInclude " + (dir_ / "other").string() +
        "\nIdentityFile \"~/.ssh/id_work\"\nHost a\n  IdentityFile ~/.ssh/id_work\n  IdentityFile ~/.ssh/id_a\n");
  log::ScopedCapture capture;
  auto hosts = read_config_hosts();
  EXPECT_EQ(names_of(hosts), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(capture.sink().contains("[ssh_config] parsed 1 host(s) from " + path_));
  EXPECT_EQ(identity_files(), (std::vector<std::string>{"~/.ssh/id_work", "~/.ssh/id_a"}));
}

TEST_F(ConfigFileTest, UnreadableHostileOrMissingFilesGiveNoHosts) {
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"UTF-16 with a byte-order mark", std::string("\xff\xfeH\0o\0s\0t\0 \0a\0\n\0", 20)},
      {"invalid UTF-8", "Host a\xc3\x28\n"},
      {"larger than the limit", "Host big\n" + std::string(kMaxSshConfigBytes, '#')},
  };
  // A new capture for each case keeps a message logged for one file from satisfying the check for
  // the next.
  for (const auto& c : cases) {
    write(c.bytes);
    log::ScopedCapture capture;
    EXPECT_TRUE(read_config_hosts().empty()) << c.what;
    EXPECT_TRUE(identity_files().empty()) << c.what;
    EXPECT_TRUE(capture.sink().contains("[ssh_config] cannot read " + path_ + ": ")) << c.what;
    EXPECT_TRUE(capture.sink().contains("(no config hosts)")) << c.what;
  }
  // A huge number of tiny blocks within the limit is parsed, each alias once.
  std::string many;
  // The names run from h0 to h99, 200 blocks each, about 218,000 bytes in total and so below the 1
  // MiB limit. The `*` beside each alias must not turn the block into defaults.
  for (int i = 0; i < 20000; ++i) many += "Host h" + std::to_string(i % 100) + " *\n";
  write(many);
  EXPECT_EQ(read_config_hosts().size(), 100u);
  std::filesystem::remove(path_);
  EXPECT_TRUE(read_config_hosts().empty());
}

TEST(ParseManualHost, GrammarAndMessages) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: parsed
    const char* host;
    const char* user;
    const char* port;
  };
  // Outer whitespace, including U+3000, is trimmed before inner whitespace is refused. A bare
  // `fe80::1` has several colons and is taken whole as the host. Port text is kept as typed
  // (`+22`, `0022`) although its value must lie in 1 to 65535; the 20-digit port exceeds 64 bits
  // and must fail, not wrap. `@` lacks both user and host and reports the host.
  const Case cases[] = {
      {"  alice@build01:2222 \t", nullptr, "build01", "alice", "2222"},
      {"build01", nullptr, "build01", "", ""},
      {"build01:", nullptr, "build01", "", ""},
      {"[fe80::1]:22", nullptr, "fe80::1", "", "22"},
      {"fe80::1", nullptr, "fe80::1", "", ""},
      {"[fe80::1]x22", nullptr, "fe80::1", "", ""},
      {"a@b@host", nullptr, "host", "a@b", ""},
      {"h:+22", nullptr, "h", "", "+22"},
      {"h:0022", nullptr, "h", "", "0022"},
      {"h:65535", nullptr, "h", "", "65535"},
      {"", "Connection string is empty", "", "", ""},
      {" \xe3\x80\x80 ", "Connection string is empty", "", "", ""},
      {"alice @host", "Connection string must not contain whitespace", "", "", ""},
      {"a\xc2\xa0" "b", "Connection string must not contain whitespace", "", "", ""},
      {"host;\nrm", "Connection string must not contain whitespace", "", "", ""},
      {"[fe80::1", "Unterminated IPv6 literal", "", "", ""},
      {"@", "Host is empty", "", "", ""},
      {":22", "Host is empty", "", "", ""},
      {"@host", "User is empty", "", "", ""},
      {"h:0", "Invalid port '0'", "", "", ""},
      {"h:000", "Invalid port '000'", "", "", ""},
      {"h:65536", "Invalid port '65536'", "", "", ""},
      {"h:99999999999999999999", "Invalid port '99999999999999999999'", "", "", ""},
      {"h:22a", "Invalid port '22a'", "", "", ""},
      {"h:-22", "Invalid port '-22'", "", "", ""},
      {"h:+", "Invalid port '+'", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_manual_host(c.input);
    if (c.error) {
      // ASSERT leaves the whole test on a mismatch, so error() is not read from a result that
      // succeeded.
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
      continue;
    }
    ASSERT_TRUE(r) << c.input << ": " << r.error();
    EXPECT_EQ(r.value(), host(c.host, c.host, c.user, c.port)) << c.input;
  }
}

TEST(NormalizeSshSettings, DuplicatesImplicitHostsAndSlurmHeads) {
  const std::vector<SshHostSpec> pool = {host("a", "a", "", "", "j"), host("j", "j.example")};
  struct Case {
    const char* what;
    std::vector<SshHostSpec> hosts;
    std::vector<std::string> slurm;
    const char* error;
    std::vector<std::string> names;
    std::vector<std::string> heads;
  };
  // Duplicates go before implicit records do: with an implicit `j` first, the explicit `j` is
  // discarded as a repeat, then the implicit one is removed, and head `j` has no chosen host left.
  // Jump hosts return through the pool, marked implicit, which still doesn't qualify them as
  // heads. Hosts absent from the pool, such as `b`, are kept. Heads a, a, b, a become a, b, a.
  const Case cases[] = {
      {"slurm heads with no hosts", {}, {"x"}, "Slurm head 'x' is not in the SSH allowlist; select it as an SSH host first",
       {}, {}},
      {"first of a name kept", {host("b", "1"), host("b", "2"), host("c", "c")}, {}, nullptr, {"b", "c"}, {}},
      {"implicit first record drops the name", {host("j", "j", "", "", "", true), host("j", "j")}, {"j"},
       "Slurm head 'j' is not in the SSH allowlist; select it as an SSH host first", {}, {}},
      {"implicit jump hosts recomputed", {host("a", "a", "", "", "j"), host("j", "j", "", "", "", true)}, {},
       nullptr, {"a", "j*"}, {}},
      {"an implicit host is no slurm head", {host("a", "a", "", "", "j")}, {"j"},
       "Slurm head 'j' is not in the SSH allowlist; select it as an SSH host first", {}, {}},
      {"adjacent repeats collapse", {host("a", "a"), host("b", "b")}, {"a", "a", "b", "a"}, nullptr, {"a", "b"},
       {"a", "b", "a"}},
  };
  for (const auto& c : cases) {
    SshSettings s{true, c.hosts, c.slurm};
    auto r = normalize_ssh_settings(s, pool);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_TRUE(r.value().enabled);
    EXPECT_EQ(names_of(r.value().allowed_hosts), c.names) << c.what;
    EXPECT_EQ(r.value().slurm_ssh_hosts, c.heads) << c.what;
  }
}

}  // namespace
}  // namespace varnex::desktop::ssh
