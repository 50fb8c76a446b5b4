/*
 * Exercises the .env code from raw text up to real files, then the entrypoint choice, the compose
 * overrides and the config path lookup built around it. The grammar tests hand strings straight to
 * the parser, while the fixture tests write, read and check one file below a temporary
 * LOCALAPPDATA, so the calls that take a path and those that find it themselves meet on the same
 * file. Every write merges into what is already on disk, which is why some tests delete the file
 * between cases. Log captures are opened just before the call under test, because writes log too
 * and would add their own records.
 */
#include "desktop/src/utils/env_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/fs/atomic_file.h"
#include "common/log/log.h"
#include "common/app_folders/paths.h"
#include "common/app_folders/paths_testing.h"
#include "common/testing/file_text.h"

namespace varnex::desktop::utils {
namespace {

using ::varnex::testing_support::expect_file_text;
using ::varnex::testing_support::write_text;

using endpoint_config::EndpointSettings;

// dir_ must stay declared before lad_: members are initialized in order of declaration, and lad_
// takes its value from dir_.path().
class EnvFileTest : public ::testing::Test {
 protected:
  // Must name the same file as env_file_path() does under this LOCALAPPDATA, since load_env_file,
  // check_env_file and remove_stale_env_temporaries are called without a path.
  std::filesystem::path env() const { return dir_.path() / "Varnex" / "Data" / ".env"; }
  struct stat st_ {};
  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
};

// Files written before escaping existed (and by hand) are read exactly as they always were.
TEST(EnvFileGrammar, PlainFilesReadAsBefore) {
  // In a plain file the quotes are stripped from both ends of the value and nothing is decoded. So
  // ""quoted"" loses two quotes on each side, while "in"side" loses only the outer ones and keeps
  // the one in the middle. A value made only of quotes becomes empty. The backslash cases matter
  // most: C:\new has to keep its backslash and n, because the escaping header is not on the first
  // line.
  struct Case {
    const char* name;
    std::string text;
    EnvMap expected;
  } cases[] = {
      {"spaces around = and quotes go, spaces inside quotes stay", "  KEY  =  \"  spaced value \"  \n",
       {{"KEY", "  spaced value "}}},
      {"single quotes stay", "A='single'\n", {{"A", "'single'"}}},
      {"only the first = splits", "A=x=y==\n", {{"A", "x=y=="}}},
      {"export is part of the key", "export FOO=bar\n", {{"export FOO", "bar"}}},
      {"every leading and trailing quote goes", "A=\"\"quoted\"\"\nB=\"\"\"\nC=\"in\"side\"\n",
       {{"A", "quoted"}, {"B", ""}, {"C", "in\"side"}}},
      {"empty quotes are an empty value", "A=\"\"\n", {{"A", ""}}},
      {"a byte-order mark stays in the first key", "\xEF\xBB\xBF" "A=1\nB=2\n", {{"\xEF\xBB\xBF" "A", "1"}, {"B", "2"}}},
      {"the later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"CRLF lines", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
      {"comments, blanks, lines without =", "# c\n\n   # indented\nno equals\nA=1 # stays\n", {{"A", "1 # stays"}}},
      {"an empty key is a key", "=v\n", {{"", "v"}}},
      {"no escapes: a Windows path keeps its backslashes", "P=\"C:\\new\\tmp\\\"\n", {{"P", "C:\\new\\tmp\\"}}},
      {"the escape header counts only on the first line", "X=1\n# varnex-env 2\nP=\"C:\\new\"\n",
       {{"X", "1"}, {"P", "C:\\new"}}},
      {"Unicode white space is trimmed", "\xC2\xA0" "A\xE3\x80\x80=\xE2\x80\x83v\xC2\x85\n", {{"A", "v"}}},
      {"last line without LF", "A=1", {{"A", "1"}}},
      {"keys are case-sensitive", "a=1\nA=2\n", {{"a", "1"}, {"A", "2"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_text(c.text), c.expected) << c.name;
}

// The header on the first line switches to the other grammar, where a value quoted at both ends
// loses exactly one pair and is then decoded. The pair goes first: in "\q\x4\x\" the last
// backslash stands before the closing quote but does not escape it, so it stays as a lone
// backslash. \x4 stays as written because it lacks a second hex digit. A value without both quotes
// falls back to the plain reading, so "open gives open.
TEST(EnvFileGrammar, EscapedFilesDecodeQuotedValues) {
  // Ends with its own LF, so the text appended in each case starts on the second line.
  const std::string h = "# varnex-env 2\n";
  struct Case {
    const char* name;
    std::string text;
    EnvMap expected;
  } cases[] = {
      {"short escapes", h + "A=\"1\\n2\\r3\\t4\\\\5\\\"6\"\n", {{"A", "1\n2\r3\t4\\5\"6"}}},
      {"NUL and hex", h + "A=\"x\\0y\\x41\\xff\"\n", {{"A", std::string("x\0yA\xff", 5)}}},
      {"quotes kept inside", h + "A=\"\\\"q\\\"\"\n", {{"A", "\"q\""}}},
      {"exactly one pair of quotes is removed", h + "A=\"\"\"\"\n", {{"A", "\"\""}}},
      {"unknown escapes and a lone backslash stay", h + "A=\"\\q\\x4\\x\\\"\n", {{"A", "\\q\\x4\\x\\"}}},
      {"unquoted values read plainly", h + "A=plain\\n\nB=\"open\n", {{"A", "plain\\n"}, {"B", "open"}}},
      {"header with CRLF", "# varnex-env 2\r\nA=\"a\\tb\"\r\n", {{"A", "a\tb"}}},
      {"other lines as plain", h + "# c\nexport A = \" v \"\n", {{"export A", " v "}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_text(c.text), c.expected) << c.name;
}

// Each value holds something that could end a line, close the quotes or pass for an escape, and
// must come back byte for byte.
TEST_F(EnvFileTest, HostileValuesRoundTripAndAddNoKey) {
  // INJECT carries whole lines that would parse as KEY2 and KEY3 if its line feeds reached the
  // file unescaped. NOT_UTF8 has to be written as escapes, because the reader refuses a file with
  // raw bytes of that kind. The explicit length of 3 keeps the NUL and the b behind it, which a
  // plain literal would lose.
  const EnvEntries hostile = {
      {"LF", "line1\nline2"},
      {"CR", "a\rb"},
      {"CRLF", "a\r\nb\r\n"},
      {"QUOTED", "\"both ends\""},
      {"LEADING_QUOTE", "\"x"},
      {"JUST_QUOTES", "\"\""},
      {"SUBST", "$(rm -rf /) ${HOME} `id`"},
      {"BACKSLASHES", "C:\\new\\tab\\x41\\"},
      {"INJECT", "x\nKEY2=injected\n# varnex-env 2\nKEY3=\"y\""},
      {"NUL", std::string("a\0b", 3)},
      {"NON_ASCII", "ünï €𝄞 \xE2\x80\xA8 sep"},
      {"SPACES", "  padded\t "},
      {"NOT_UTF8", "\xff\xfe\xc3"},
      {"EMPTY", ""},
      {"HASH", "# not a comment"},
      {"ESCAPE_LOOKALIKE", "\\n\\\"\\0"},
  };
  ASSERT_TRUE(write_env_file(env(), hostile).ok());
  auto back = read_env_file(env());
  ASSERT_TRUE(back.ok()) << back.error();
  // The entries are turned into a map first, so this compares keys and values without regard to
  // their order in the file.
  EXPECT_EQ(*back, EnvMap(hostile.begin(), hostile.end()));
  EXPECT_FALSE(back->contains("KEY2"));
  EXPECT_FALSE(back->contains("KEY3"));

  // Every entry is one line after the header, so nothing can leak into another key.
  std::string text = expect_file_text(env());
  EXPECT_TRUE(text.starts_with("# varnex-env 2\n"));
  // 16 entries and the header make 17 line feeds; one more would mean that a value had spilled
  // onto a line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(hostile.size() + 1));
  EXPECT_NE(text.find("SUBST=\"$(rm -rf /) ${HOME} `id`\"\n"), std::string::npos) << "only the six need escaping";

  // Re-writing through read-merge-write keeps every value as it was.
  ASSERT_TRUE(write_env_file(env(), {{"OTHER", "1"}}).ok());
  auto again = read_env_file(env());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), hostile.size() + 1);
  for (const auto& [k, v] : hostile) EXPECT_EQ(again->at(k), v) << k;
}

// The old file starts out readable by everyone, so ending at 0600 shows that the mode is not taken
// over from the file being replaced.
TEST_F(EnvFileTest, FileIsReplacedWholeAndOwnerOnly) {
  write_text(env(), "OLD=1\n");
  ::chmod(env().c_str(), 0644);
  ASSERT_TRUE(write_env_file(env(), {{"CONNECTION_TOKEN", "secret-token"}}).ok());
  struct stat st;
  ASSERT_EQ(::stat(env().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder may hold nothing but .env afterwards, so a temporary file left behind by the write
  // fails here.
  for (auto& e : std::filesystem::directory_iterator(env().parent_path())) EXPECT_EQ(e.path(), env());
}

// A refused key must stop the whole batch, before the file on disk is touched.
TEST_F(EnvFileTest, UnsafeKeysAreRefusedAndNothingIsWritten) {
  write_text(env(), "KEEP=1\n");
  // The shown form is how the key appears in the error, quoted and with unprintable parts escaped.
  // In A\xc3\x28= the byte C3 announces a two-byte character, but 28 cannot continue one, so only
  // C3 is shown in hex and 28 appears as the bracket it is.
  struct Case {
    std::string key;
    std::string shown;
  } cases[] = {
      {"", "\"\""},
      {"A=B", "\"A=B\""},
      {"A\nB", "\"A\\nB\""},
      {"A\rB", "\"A\\rB\""},
      {std::string("A\0B", 3), "\"A\\0B\""},
      {"#A", "\"#A\""},
      {" A", "\" A\""},
      {"A\t", "\"A\\t\""},
      {"A\xC2\xA0", "\"A\\u{a0}\""},
      {"A\xff", "\"A\\xff\""},
      {"A=\xe2\x80\x8b", "\"A=\\u{200b}\""},  // an invisible character is shown by code point
      {"A\xc3\x28=", "\"A\\xc3(=\""},
  };
  for (const auto& c : cases) {
    // GOOD comes first and is valid on its own, so a writer that checked keys one at a time while
    // writing would leave it in the file.
    auto r = write_env_file(env(), {{"GOOD", "1"}, {c.key, "v"}});
    ASSERT_FALSE(r.ok()) << c.shown;
    EXPECT_EQ(r.error(), "Invalid key for .env: " + c.shown);
    EXPECT_EQ(expect_file_text(env()), "KEEP=1\n");
  }
  // The limits depend on position: a # is refused only in front and white space only at the ends.
  // A quote inside a key is fine, as the reader strips quotes from values only.
  for (std::string ok : {"A", "a b", "A#", "Ä", "A\"B", "export X"}) EXPECT_TRUE(is_writable_env_key(ok)) << ok;
}

// The old file yields ten keys, K0 to K9, with K3 given twice. The write passes three, of which K0
// replaces an old one, so 10 + 2 = 12 remain. The first log line counts the 3 passed in and the
// second the 12 written.
TEST_F(EnvFileTest, MergeKeepsOtherKeysDropsCommentsAndLogsBothCounts) {
  std::string old = "# written by hand\n\n";
  for (int i = 0; i < 10; ++i) old += fmt::format("K{}=v{}\n", i, i);
  old += "K3=later\n";
  write_text(env(), old);
  log::ScopedCapture cap;
  ASSERT_TRUE(write_env_file(env(), {{"PROJECT_NAME", "demo"}, {"K0", "replaced"}, {"WORKSPACE_HOST_PATH", "C:\\p"}}).ok());

  auto back = read_env_file(env());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 12u);
  EXPECT_EQ(back->at("K0"), "replaced");
  EXPECT_EQ(back->at("K3"), "later");
  EXPECT_EQ(back->at("K9"), "v9");
  EXPECT_EQ(back->at("WORKSPACE_HOST_PATH"), "C:\\p");
  std::string text = expect_file_text(env());
  EXPECT_EQ(text.find("written by hand"), std::string::npos);
  // Searches for the quoted form because that is how the writer puts values down; the earlier of
  // the two K3 lines must not survive the merge.
  EXPECT_EQ(text.find("K3=\"v3\""), std::string::npos);

  auto recs = cap.sink().records();
  // The read above happens while the capture is open, so exactly two records also means that a
  // successful read logs nothing.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target, "varnex_desktop_lib::utils::env_file");
  EXPECT_EQ(recs[0].message, "[env_file] Async writing 3 vars to " + env().string());
  EXPECT_EQ(recs[1].message, "[env_file] Wrote 12 vars to " + env().string());
}

// A rewrite puts the escape header on a file that had none, so old values must be read by the
// plain rules and then escaped. Copying the old lines under the new header would turn \n into a
// line feed and \x41 into A.
TEST_F(EnvFileTest, OldPlainFileKeepsItsMeaningAcrossARewrite) {
  write_text(env(), "WORKSPACE_HOST_PATH=\"C:\\new\\x41\"\nQ=\"\"q\"\"\n");
  ASSERT_TRUE(write_env_file(env(), {{"PROJECT_NAME", "p"}}).ok());
  auto back = read_env_file(env());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at("WORKSPACE_HOST_PATH"), "C:\\new\\x41");
  // The plain rules strip both pairs of quotes. Read by the escaped rules, the same line would
  // keep one pair and give "q" with its quotes.
  EXPECT_EQ(back->at("Q"), "q");
}

// Absence is not an error, but a file that exists and cannot be read is one, and the message names
// the path.
TEST_F(EnvFileTest, ReadAndWriteFailures) {
  // Missing: empty map, no error.
  auto missing = read_env_file(env());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  write_text(env(), "A=\xff\n");
  auto bad = read_env_file(env());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Failed to read " + env().string() + ": stream did not contain valid UTF-8");
  // The completeness check hands on the reader's error unchanged instead of reporting an
  // unreadable file as incomplete.
  EXPECT_EQ(env_file_is_complete(env()).error(), bad.error());
  EXPECT_EQ(expect_file_text(env()), "A=\xff\n");  // reading changes nothing

  auto folder = dir_.path() / "folder.env";
  std::filesystem::create_directories(folder);
  auto dir_read = read_env_file(folder);
  ASSERT_FALSE(dir_read.ok());
  EXPECT_EQ(dir_read.error(), "Failed to read " + folder.string() + ": Is a directory");

  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with. Only the start of the message is compared, as the rest is the
  // reason for the failure.
  write_text(dir_.path() / "blocker", "x");
  auto nested = dir_.path() / "blocker" / "sub" / ".env";
  auto cd = write_env_file(nested, {{"B", "1"}});
  ASSERT_FALSE(cd.ok());
  EXPECT_TRUE(cd.error().starts_with("Failed to create directory " + (dir_.path() / "blocker" / "sub").string() + ": "))
      << cd.error();
}

// A damaged file (not UTF-8 text, or a folder where the file should be) must not block every later write: the
// next write moves it aside, keeping the user's bytes, and starts a fresh file.
TEST_F(EnvFileTest, DamagedFileIsSetAsideByTheNextWrite) {
  // damage puts the broken thing in place of .env, and check_aside proves that the same content is
  // still there under its new name.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void(const std::filesystem::path&)> check_aside;
  } cases[] = {
      {"one byte that is not UTF-8", [&] { write_text(env(), "CONNECTION_TOKEN=tok\nA=\xff\n"); },
       [&](const std::filesystem::path& aside) {
         EXPECT_EQ(expect_file_text(aside), "CONNECTION_TOKEN=tok\nA=\xff\n");
       }},
      {"a folder where the file should be", [&] { std::filesystem::create_directories(env() / "inner"); },
       [&](const std::filesystem::path& aside) { EXPECT_TRUE(std::filesystem::is_directory(aside / "inner")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty folder; otherwise the file set aside by the previous case
    // would make two below.
    std::filesystem::remove_all(env().parent_path());
    c.damage();
    log::ScopedCapture cap;
    auto w = write_env_file(env(), {{"B", "1"}});
    ASSERT_TRUE(w.ok()) << w.error();
    auto back = read_env_file(env());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, (EnvMap{{"B", "1"}}));
    // A failed stat counts as mode 0, so a missing file fails the comparison instead of being
    // compared with a stale st_.
    EXPECT_EQ(::stat(env().c_str(), &st_) == 0 ? st_.st_mode & 0777 : 0u, 0600u);

    std::vector<std::filesystem::path> aside;
    for (auto& e : std::filesystem::directory_iterator(env().parent_path()))
      if (e.path().filename().string().starts_with(".env.corrupt-")) aside.push_back(e.path());
    // ASSERT, not EXPECT, because aside[0] is used from here on.
    ASSERT_EQ(aside.size(), 1u);
    c.check_aside(aside[0]);
    bool logged = false;
    for (const auto& r : cap.sink().records()) {
      // Only a warning that names the set-aside file counts, so the user can find the old content
      // from the log.
      if (r.level != log::Level::Warn || r.message.find(aside[0].filename().string()) == std::string::npos) continue;
      logged = true;
      EXPECT_EQ(r.message.find("tok"), std::string::npos) << r.message;  // never the contents
    }
    EXPECT_TRUE(logged) << ::testing::PrintToString(cap.sink().messages());

    // Later writes merge into the fresh file as usual.
    ASSERT_TRUE(write_env_file(env(), {{"C", "2"}}).ok());
    EXPECT_EQ(*read_env_file(env()), (EnvMap{{"B", "1"}, {"C", "2"}}));
  }
}

// The Data folder does not exist yet, so the write has to create it. Loading without a path then
// shows that env_file_path() and load_env_file() agree on the place.
TEST_F(EnvFileTest, WriteCreatesTheDataFolderAndPathIsInIt) {
  EXPECT_EQ(env_file_path(), env());
  ASSERT_TRUE(write_env_file(env_file_path(), {{"A", "1"}}).ok());
  auto loaded = load_env_file();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (EnvMap{{"A", "1"}}));
}

// The suffix decides what is removed: fedcba9876543210 has 16 hex digits and goes, while the same
// name one digit shorter stays, as does .env itself.
TEST_F(EnvFileTest, TemporaryFilesOfAKilledWriterAreRemoved) {
  write_text(env(), "A=1\n");
  write_text(env().string() + ".tmp-fedcba9876543210", "A=");
  write_text(env().string() + ".tmp-fedcba987654321", "not one of ours");
  remove_stale_env_temporaries();
  EXPECT_FALSE(std::filesystem::exists(env().string() + ".tmp-fedcba9876543210"));
  EXPECT_TRUE(std::filesystem::exists(env().string() + ".tmp-fedcba987654321"));
  EXPECT_TRUE(std::filesystem::exists(env()));
}

// Each case starts from the full set and changes one key, so the last log line can be tied to that
// change.
TEST_F(EnvFileTest, CompletenessCheckNamesTheFirstProblemAndNeverLogsValues) {
  // The token is 13 characters long, which is the number the log must show in its place, and it
  // contains SECRET so that a leaked value is easy to search for.
  const EnvMap full = {{"GATEWAY_URL", "http://gw"},        {"CONNECTION_TOKEN", "tok-SECRET-42"},
                       {"MACHINE_ID", "m"},                 {"ORCHESTRATOR_IMAGE", "reg/orch:1"},
                       {"IMAGE_REGISTRY", "localhost:5000"}, {"VARNEX_LOCAL_RUNTIME_IMAGE", "img"}};
  struct Case {
    const char* name;
    std::function<void(EnvMap&)> change;
    bool complete;
    std::string last_message;
  } cases[] = {
      {"all present", [](EnvMap&) {}, true, "[env_file] All 6 required keys present"},
      {"missing", [](EnvMap& m) { m.erase("MACHINE_ID"); }, false, "[env_file] MACHINE_ID is missing"},
      {"empty", [](EnvMap& m) { m["IMAGE_REGISTRY"] = ""; }, false, "[env_file] IMAGE_REGISTRY is present but empty"},
  };
  for (const auto& c : cases) {
    EnvMap m = full;
    c.change(m);
    // Writing merges, so without this the MACHINE_ID written by the first case would still be
    // there in the case that erases it.
    std::filesystem::remove(env());
    ASSERT_TRUE(write_env_file(env(), EnvEntries(m.begin(), m.end())).ok());
    // Opened after the write, whose own records would otherwise mix with those of the check.
    log::ScopedCapture cap;
    auto r = env_file_is_complete(env());
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.complete) << c.name;
    auto recs = cap.sink().records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().message, c.last_message) << c.name;
    EXPECT_EQ(recs.back().level, c.complete ? log::Level::Info : log::Level::Warn) << c.name;
    // The token line must appear in the failing cases too: the check still reports on the keys
    // that are present.
    EXPECT_TRUE(cap.sink().contains("[env_file] CONNECTION_TOKEN = (present, 13 chars)")) << c.name;
    EXPECT_FALSE(cap.sink().contains("SECRET")) << c.name;
  }
  // The reader's quirk carries through: KEY="" is present but empty.
  write_text(env(), "GATEWAY_URL=\"\"\n");
  log::ScopedCapture cap;
  EXPECT_FALSE(*env_file_is_complete(env()));
  EXPECT_TRUE(cap.sink().contains("[env_file] GATEWAY_URL is present but empty"));
}

// Having no file yet is an ordinary state: the answer is false with one Info record, not a warning
// or an error as for an unreadable file.
TEST_F(EnvFileTest, CompletenessOfAMissingFileIsFalseWithoutError) {
  log::ScopedCapture cap;
  auto r = check_env_file();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "[env_file] .env does not exist at " + env().string());
  EXPECT_EQ(recs[0].level, log::Level::Info);
}

// Each write reads the file, merges one key and replaces the whole file. If two of these
// overlapped, the later one would put back a map without the other's key, so fewer than 8 x 10 =
// 80 keys would remain.
TEST_F(EnvFileTest, ConcurrentWritersDoNotLoseEachOthersKeys) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(write_env_file(env(), {{fmt::format("T{}_{}", t, i), "v"}}).ok());
    });
  }
  for (auto& t : threads) t.join();
  auto back = read_env_file(env());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 80u);
}

TEST_F(EnvFileTest, AsyncWriteRunsOnTheTaskRuntime) {
  auto done = write_env_file_async(env(), {{"PROJECT_NAME", "p\n2"}});
  auto r = done.wait_for(std::chrono::seconds(60));
  // An empty result means that the wait ran out, so it must be ruled out before r is dereferenced.
  // The 60 seconds are only an upper limit.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(read_env_file(env())->at("PROJECT_NAME"), "p\n2");
}

// An image that is given decides alone, by the end of its repository name: -dev or -analysis
// selects debug.sh. Registry, folders, tag and digest do not count, so
// reg.example:5000/team/orchestrator-dev:1.2@sha256:abc is judged as orchestrator-dev, while
// team-dev/orchestrator:1 is not a match even in namespace dev. Without an image, the namespaces
// dev, test and analysis select debug.sh. Both comparisons respect case.
TEST(OrchestratorEntrypoint, RepositoryNameSuffixOrNamespaceDecides) {
  struct Case {
    // A missing image and one of only white space are treated alike: both leave the decision to
    // the namespace.
    std::optional<std::string> image;
    std::string ns;
    std::string expected;
  } cases[] = {
      {"reg.example:5000/team/orchestrator-dev:1.2@sha256:abc", "prod", "/app/debug.sh"},
      {"orchestrator-dev", "prod", "/app/debug.sh"},
      {"  team/orchestrator-analysis:latest \t", "prod", "/app/debug.sh"},
      {"team/orchestrator-dev-tools:1", "test", "/app/orchestrator"},
      {"team-dev/orchestrator:1", "dev", "/app/orchestrator"},
      {"team/orchestrator:1-dev", "dev", "/app/orchestrator"},
      {"orchestrator@sha256-dev", "dev", "/app/orchestrator"},
      {"team/orchestrator-DEV", "prod", "/app/orchestrator"},
      {std::nullopt, "dev", "/app/debug.sh"},
      {std::nullopt, "test", "/app/debug.sh"},
      {"   ", "analysis", "/app/debug.sh"},
      {"", "prod", "/app/orchestrator"},
      {std::nullopt, "Test", "/app/orchestrator"},
      {std::nullopt, "staging", "/app/orchestrator"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orchestrator_entrypoint_for(c.image, c.ns), c.expected) << c.image.value_or("(none)") << " / " << c.ns;
  }
}

// The five pairs are present even when a setting is absent, with an empty value in that case. Both
// DISABLED keys follow the one log setting: only an explicit false gives 1, while true and absent
// give an empty value. The socket path ends up with one leading slash and no trailing one, so
// socket.io/ becomes /socket.io and a path of nothing but slashes becomes /.
TEST(ComposeOverrides, FivePairsInOrderAndTheLogLine) {
  struct Case {
    EndpointSettings settings;
    std::optional<std::string> image;
    // A list rather than a map, so the comparison also fixes the order of the pairs.
    EnvEntries expected;
    std::string log;
  } cases[] = {
      {{"prod", "/socket.io", std::nullopt, std::nullopt},
       std::nullopt,
       {{"ORCHESTRATOR_ENTRYPOINT", "/app/orchestrator"}, {"GATEWAY_SOCKETIO_PATH", "/socket.io"}, {"ENVIRONMENT", ""},
        {"LOKI_DISABLED", ""}, {"OTEL_LOGS_DISABLED", ""}},
       "[env_file] Compose overrides: ORCHESTRATOR_ENTRYPOINT=/app/orchestrator GATEWAY_SOCKETIO_PATH=/socket.io "
       "ENVIRONMENT=\"\" ship_logs=true (namespace=prod, image=None)"},
      {{"test", "socket.io/", "staging", false},
       "reg/orch-dev:2",
       {{"ORCHESTRATOR_ENTRYPOINT", "/app/debug.sh"}, {"GATEWAY_SOCKETIO_PATH", "/socket.io"},
        {"ENVIRONMENT", "staging"}, {"LOKI_DISABLED", "1"}, {"OTEL_LOGS_DISABLED", "1"}},
       "[env_file] Compose overrides: ORCHESTRATOR_ENTRYPOINT=/app/debug.sh GATEWAY_SOCKETIO_PATH=/socket.io "
       "ENVIRONMENT=\"staging\" ship_logs=false (namespace=test, image=Some(\"reg/orch-dev:2\"))"},
      {{"prod", " ///", std::nullopt, true},
       "a\"b",
       {{"ORCHESTRATOR_ENTRYPOINT", "/app/orchestrator"}, {"GATEWAY_SOCKETIO_PATH", "/"}, {"ENVIRONMENT", ""},
        {"LOKI_DISABLED", ""}, {"OTEL_LOGS_DISABLED", ""}},
       "[env_file] Compose overrides: ORCHESTRATOR_ENTRYPOINT=/app/orchestrator GATEWAY_SOCKETIO_PATH=/ "
       "ENVIRONMENT=\"\" ship_logs=true (namespace=prod, image=Some(\"a\\\"b\"))"},
      {{"prod", "/gw/socket.io//", "a\"b", std::nullopt},
       std::nullopt,
       {{"ORCHESTRATOR_ENTRYPOINT", "/app/orchestrator"}, {"GATEWAY_SOCKETIO_PATH", "/gw/socket.io"},
        {"ENVIRONMENT", "a\"b"}, {"LOKI_DISABLED", ""}, {"OTEL_LOGS_DISABLED", ""}},
       "[env_file] Compose overrides: ORCHESTRATOR_ENTRYPOINT=/app/orchestrator GATEWAY_SOCKETIO_PATH=/gw/socket.io "
       "ENVIRONMENT=\"a\\\"b\" ship_logs=true (namespace=prod, image=None)"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    EXPECT_EQ(compose_overrides(c.image, c.settings), c.expected);
    auto recs = cap.sink().records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, c.log);
    EXPECT_EQ(recs[0].target, "varnex_desktop_lib::utils::env_file");
  }
}

TEST(ComposeOverrides, ApplyReplacesOnlyTheOverrideKeys) {
  EnvMap env = {{"ORCHESTRATOR_IMAGE", "reg/orch-analysis:1"}, {"ENVIRONMENT", "old"}, {"GATEWAY_URL", "http://gw"}};
  apply_compose_overrides(env, EndpointSettings{"prod", "/socket.io", "qa", std::nullopt});
  EXPECT_EQ(env, (EnvMap{{"ORCHESTRATOR_IMAGE", "reg/orch-analysis:1"},
                         {"GATEWAY_URL", "http://gw"},
                         {"ORCHESTRATOR_ENTRYPOINT", "/app/debug.sh"},
                         {"GATEWAY_SOCKETIO_PATH", "/socket.io"},
                         {"ENVIRONMENT", "qa"},
                         {"LOKI_DISABLED", ""},
                         {"OTEL_LOGS_DISABLED", ""}}));
  // With no image in the map, the namespace dev decides.
  EnvMap no_image;
  apply_compose_overrides(no_image, EndpointSettings{"dev", "/socket.io", std::nullopt, std::nullopt});
  EXPECT_EQ(no_image.at("ORCHESTRATOR_ENTRYPOINT"), "/app/debug.sh");
}

TEST(ConfigPath, BesideTheProgramThenUserProfile) {
  app_folders::testing::TempDir profile;
  // Built from the running test binary, because the first candidate lies beside the program and
  // not in the working directory.
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "_up_" / "installer" /
                      "config-folder";
  const std::string name = "local-runtime/varnex-compose.yml";
  {
    app_folders::testing::ScopedEnv up("USERPROFILE", profile.path().string());
    // Nothing exists: the first candidate.
    EXPECT_EQ(resolve_config_path(name)->string(), (beside / name).string());
    // Only the per-user copy exists: that one.
    write_text(profile.path() / ".varnex" / name, "services: {}\n");
    EXPECT_EQ(resolve_config_path(name)->string(), (profile.path() / ".varnex" / name).string());
    // Relies on the copy written above, which also created the .varnex folder. An empty name must
    // give the folder without a trailing slash, which joining an empty path would add.
    EXPECT_EQ(resolve_config_path("")->string(), (profile.path() / ".varnex").string());
  }
  // With no profile set there is no second candidate, so the first is returned even though it does
  // not exist.
  app_folders::testing::ScopedEnv up("USERPROFILE", std::nullopt);
  EXPECT_EQ(resolve_config_path("")->string(), beside.string());
}

}  // namespace
}  // namespace varnex::desktop::utils
