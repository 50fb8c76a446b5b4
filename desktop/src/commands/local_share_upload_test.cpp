// Share hashing, listing, the upload registry and the upload itself, through the dispatcher where the page's
// view matters, against real files and the hosted-service stand-in's object store.
#include "desktop/src/commands/local_share_upload.h"

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/testing/service_process.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/testing/project_fixture.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/utils/testing/recording_webview.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the shell's sha256sum says of `length` bytes at `offset` of `file`, as base64.
std::string sha256sum_base64(const stdfs::path& file, std::uint64_t offset, std::uint64_t length) {
  // The +N form of tail counts bytes from 1, so offset 0 becomes "+1" and an offset of 5 MiB
  // becomes "+5242881". head then ends the range, which lets one helper digest a single part or a
  // whole file.
  const std::string cmd = "tail -c +" + std::to_string(offset + 1) + " '" + file.string() + "' | head -c " +
                          std::to_string(length) + " | sha256sum";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  // Room for the 64 hex digits of a SHA-256 and a terminating zero. Reading just 64 characters
  // leaves out the file name column that sha256sum prints after the digest.
  char hex[65] = {};
  EXPECT_EQ(std::fread(hex, 1, 64, p), 64u);
  ::pclose(p);
  unsigned char bytes[32];
  // Two hex digits make one byte: byte 3, for example, comes from the characters at 6 and 7.
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  // Base64 turns 32 bytes into 44 characters (eleven groups of four, the last one padded), and
  // EVP_EncodeBlock also writes a terminating zero, hence 45.
  char out[45] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes, 32);
  return out;
}

// The same seed gives the same bytes on each run, because the sequence of std::mt19937 is fixed by
// the standard. A digest mismatch can therefore be reproduced.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Calls the commands through the dispatcher on an application whose webview records events, so a
// test can check both the answer a page gets and the events sent on the way.
class ShareFixture : public testing::ProjectFixture {
 protected:
  // The order matters: app_ is first switched to the recording application, and only then is the
  // project managed in its state. Done the other way round, the project would be registered with
  // the handle that is being replaced, and the commands called on the recording one would miss it.
  void SetUp() override {
    ProjectFixture::SetUp();
    app_ = rec_.app;
    app_.state().manage(project_);
  }
  // Builds the object form of a file entry. The size is what the page claims, not what is on disk,
  // so a test can pass a wrong one to play a file that changed after it was listed.
  static json file_entry(const std::string& rel, std::uint64_t size) {
    return json{{"file_id", "id-" + rel}, {"original_filename", rel}, {"relative_path", rel}, {"file_size", size}};
  }
  Answer hash(json files, std::uint64_t part_size, const std::string& title = "S1") {
    return call("hash_local_share_files", {{"sourceTitle", title}, {"files", files}, {"partSize", part_size}});
  }
  // Flattens each progress event to "session done/total file". The closing event carries an empty
  // file name, so its text ends in a blank, as in "S1 3/3 ".
  std::vector<std::string> hash_events() const {
    std::vector<std::string> out;
    for (const auto& p : rec_.webview->payloads_of("local-share-hash-progress"))
      out.push_back(p["share_session"].get<std::string>() + " " + std::to_string(p["files_done"].get<int>()) + "/" +
                    std::to_string(p["files_total"].get<int>()) + " " + p["current_file"].get<std::string>());
    return out;
  }
  utils::testing::RecordingApp rec_;
};

// --- hashing --------------------------------------------------------------------------------------------------

TEST(SharePartSizes, CutsFilesAndRefusesSizesOutsideTheBounds) {
  struct Case {
    std::uint64_t part_size, file_size;
    std::vector<std::uint64_t> sizes;  // empty: refused
    std::string error;
  };
  // An exact multiple such as 8 bytes in parts of 4 must not leave an empty part at the end, while
  // an empty file still has one part of 0 bytes. The limit is inclusive: 10,000 parts pass and
  // 10,001 are refused. A part size above the file size gives one part of the file's size.
  const std::vector<Case> cases = {
      {4, 10, {4, 4, 2}, ""},
      {4, 8, {4, 4}, ""},
      {4, 0, {0}, ""},
      {0, 10, {10}, ""},
      {100, 10, {10}, ""},
      {5 * kMiB, 10 * kMiB + 1, {5 * kMiB, 5 * kMiB, 1}, ""},
      {1, 10'000, std::vector<std::uint64_t>(10'000, 1), ""},
      // A one-byte part size on a large file would mean millions of digests and requests.
      {1, 10'001, {}, "10001 parts of 1 bytes are more than the 10000 parts allowed"},
      {1, 1ull << 40, {}, "1099511627776 parts of 1 bytes are more than the 10000 parts allowed"},
      // Parts are read from the file while they are sent, so no part size is too large: part size 0 is one part
      // for the whole file however large it is.
      {0, 128 * kMiB + 1, {128 * kMiB + 1}, ""},
      {0, 1ull << 40, {1ull << 40}, ""},
      {1ull << 39, (1ull << 40) + 1, {1ull << 39, 1ull << 39, 1}, ""},
      {1ull << 40, 128 * kMiB, {128 * kMiB}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.part_size) + " / " + std::to_string(c.file_size));
    auto r = share_part_sizes(c.part_size, c.file_size);
    if (c.error.empty()) {
      // Must be an assertion that ends the test, since the next line dereferences the result and a
      // refusal holds no sizes.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.sizes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A 12 MiB file in 5 MiB parts, an empty file and one part for the whole file, against sha256sum; four events.
TEST_F(ShareFixture, HashesMatchSha256sumPerPartAndWhole) {
  const auto big = put(session("S1") / "data" / "big.bin", random_bytes(12 * kMiB, 7));
  put(session("S1") / "empty.txt", "");
  put(session("S1") / "small.txt", "0123456789");
  // Mixes both accepted forms of an entry: two objects and one plain array in the order id,
  // original name, relative path, size. The first path uses a backslash as its separator, which
  // must reach the file in the folder "data" and come back unchanged in the result.
  auto a = hash(json::array({file_entry("data\\big.bin", 12 * kMiB), file_entry("empty.txt", 0),
                             json::array({"f", "small", "small.txt", 10})}),
                5 * kMiB);
  ASSERT_TRUE(a.ok) << a.error_text();
  ASSERT_EQ(a.value.size(), 3u);
  const json& r = a.value[0];
  EXPECT_EQ(r["relative_path"], "data\\big.bin");
  EXPECT_EQ(r["part_sizes"], json::array({5 * kMiB, 5 * kMiB, 2 * kMiB}));
  // The ranges follow from the cut 5 + 5 + 2 MiB, so the parts start at 0, 5 and 10 MiB. A digest
  // state carried over from one part to the next would show from the second part on.
  EXPECT_EQ(r["part_checksums"], json::array({sha256sum_base64(big, 0, 5 * kMiB),
                                              sha256sum_base64(big, 5 * kMiB, 5 * kMiB),
                                              sha256sum_base64(big, 10 * kMiB, 2 * kMiB)}));
  EXPECT_EQ(r["sha256"], sha256sum_base64(big, 0, 12 * kMiB));

  // The digest of no bytes at all. An empty file must still report one part, and that part and the
  // whole file share this value.
  const std::string empty_digest = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  EXPECT_EQ(a.value[1]["part_sizes"], json::array({0}));
  EXPECT_EQ(a.value[1]["part_checksums"], json::array({empty_digest}));
  EXPECT_EQ(a.value[1]["sha256"], empty_digest);
  EXPECT_EQ(a.value[2]["part_sizes"], json::array({10}));
  // The part size of 5 MiB exceeds the ten bytes, so the only part covers the whole file and both
  // digests must be equal.
  EXPECT_EQ(a.value[2]["part_checksums"][0], a.value[2]["sha256"]);

  // The count in each event is the number of files finished before the named one, so it starts at
  // 0. Only the closing event reaches 3/3.
  EXPECT_EQ(hash_events(), (std::vector<std::string>{"S1 0/3 data\\big.bin", "S1 1/3 empty.txt", "S1 2/3 small.txt",
                                                      "S1 3/3 "}));
  // Drops the events of the first call so that the next check sees those of the empty list alone:
  // no event for a file, but still the closing one with 0/0.
  rec_.webview->clear();
  auto none = hash(json::array(), 0);
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value, json::array());
  EXPECT_EQ(hash_events(), (std::vector<std::string>{"S1 0/0 "}));
}

// OpenSSL's one-shot SHA-256 of `length` bytes at `offset` of `content`, as base64.
std::string openssl_base64(const std::string& content, std::uint64_t offset, std::uint64_t length) {
  // OpenSSL asks for a buffer as large as its largest digest. SHA-256 fills 32 bytes of it and
  // sets size to 32, so the base64 text below fits in 45 characters with its zero.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(content.data() + offset, length, digest, &size, EVP_sha256(), nullptr), 1);
  char out[45] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, static_cast<int>(size));
  return out;
}

// The file is read in blocks of half the buffer while the whole file's digest is computed beside the parts':
// sizes on both sides of the block and buffer sizes, with part sizes that cut blocks in the middle, and files
// one after another in one job, all agree with OpenSSL's one-shot digests of the same byte ranges.
TEST_F(ShareFixture, DigestsAgreeWithOpensslAroundBlockBoundaries) {
  constexpr std::uint64_t kBlock = kShareHashBlock / 2;
  // Covers no data, a single byte, one byte either side of one block and of two blocks, and files
  // that need several rounds of the buffer. The odd remainders of 7 and 3 bytes make sure that a
  // short last read is digested with its true length.
  const std::vector<std::uint64_t> sizes = {0,          1,          kBlock - 1, kBlock,           kBlock + 1,
                                            2 * kBlock - 1, 2 * kBlock, 2 * kBlock + 1, 3 * kBlock + 7, 5 * kMiB + 3};
  // Zero makes the file a single part; 300,000 never lines up with a first block of 524,288; the
  // last two end parts exactly on block boundaries. For example, a file of 524,289 bytes in parts
  // of 300,000 is cut into 300,000 and 224,289, so the second part starts inside the first block
  // and ends one byte into the next.
  for (std::uint64_t part_size : {std::uint64_t{0}, std::uint64_t{300'000}, kBlock, std::uint64_t{kShareHashBlock}}) {
    SCOPED_TRACE("part size " + std::to_string(part_size));
    json files = json::array();
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      // The seed differs between the files of a round and between the rounds, which reuse the same
      // file names. Content or digests left over from another file or round would therefore not
      // match by chance.
      contents.push_back(random_bytes(sizes[i], static_cast<unsigned>(i + part_size)));
      put(session("S1") / name, contents.back());
      files.push_back(file_entry(name, sizes[i]));
    }
    auto a = hash(files, part_size);
    ASSERT_TRUE(a.ok) << a.error_text();
    ASSERT_EQ(a.value.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE("size " + std::to_string(sizes[i]));
      const json& r = a.value[i];
      // The expected cut comes from the function under test, which has its own table of cases
      // above. What is checked independently here is the digest of each range.
      auto cut = share_part_sizes(part_size, sizes[i]);
      ASSERT_TRUE(cut);
      EXPECT_EQ(r["part_sizes"], json(*cut));
      json expected = json::array();
      std::uint64_t offset = 0;
      // Walks the cut with a running offset, so the ranges join without gap or overlap and add up
      // to the file.
      for (std::uint64_t size : *cut) {
        expected.push_back(openssl_base64(contents[i], offset, size));
        offset += size;
      }
      EXPECT_EQ(r["part_checksums"], expected);
      EXPECT_EQ(r["sha256"], openssl_base64(contents[i], 0, sizes[i]));
    }
  }
}

TEST_F(ShareFixture, HashFailuresEndTheJobWithTheirTexts) {
  put(session("S1") / "a.txt", "0123456789");
  put(session("S1") / "grown.txt", "012345678901");
  put(outside() / "secret.txt", "0123456789");
  // The link's target exists and has the expected ten bytes, so the refusal can only come from the
  // target lying outside the project folder.
  stdfs::create_symlink(outside() / "secret.txt", session("S1") / "out.txt");
  // The events list shows how far a job got: it ends with the event of the failing file, and no
  // closing event follows a failure.
  struct Case {
    std::string name;
    json files;
    std::uint64_t part_size;
    std::string error;
    std::vector<std::string> events;
  };
  // The first case claims 10 bytes for a file of 12, so it fails on the size before any digest is
  // compared. In the second case the third entry is valid but never announced, which shows that
  // the job stops at the first failure instead of skipping the file.
  const std::vector<Case> cases = {
      {"grown", json::array({file_entry("a.txt", 10), file_entry("grown.txt", 10)}), 4,
       "grown.txt: file changed on disk (expected 10 bytes, found 12)", {"S1 0/2 a.txt", "S1 1/2 grown.txt"}},
      {"missing in the middle", json::array({file_entry("a.txt", 10), file_entry("nope.txt", 1), file_entry("a.txt", 10)}),
       4, "nope.txt: stat failed: No such file or directory", {"S1 0/3 a.txt", "S1 1/3 nope.txt"}},
      {"link out of the project", json::array({file_entry("out.txt", 10)}), 4,
       "out.txt: stat failed: leads outside the project folder", {"S1 0/1 out.txt"}},
  };
  // Each of these is refused with no progress event, so the path check comes before the event that
  // announces the file. The rule is stricter than a check of whole components: "a..b.txt" is an
  // ordinary file name, yet it is refused for the two dots inside it.
  for (const auto& name : {"../a.txt", "/a.txt", "\\a.txt", "C:a.txt", "x/../y", "", "a..b.txt"}) {
    rec_.webview->clear();
    auto a = hash(json::array({file_entry(name, 1)}), 4);
    ASSERT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error_text(), std::string("invalid relative path: ") + name);
    EXPECT_EQ(rec_.webview->count("local-share-hash-progress"), 0u) << name;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.webview->clear();
    auto a = hash(c.files, c.part_size);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error_text(), c.error);
    EXPECT_EQ(hash_events(), c.events);
  }
  // Titles are refused before anything is looked at; so is a call without an open project.
  for (const auto& title : {"", "a/b", "..", "C:", "a\\b"}) {
    rec_.webview->clear();
    // The entry is valid and would hash well under "S1", so the title alone causes the refusal.
    auto a = hash(json::array({file_entry("a.txt", 10)}), 4, title);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error_text(), "source_title contains path separators or '..'") << title;
    EXPECT_EQ(rec_.webview->count("local-share-hash-progress"), 0u);
  }
  // Closing the project comes last because the later calls of this test would all meet this
  // refusal instead of their own.
  project_->set(std::nullopt, std::nullopt);
  auto closed = hash(json::array({file_entry("a.txt", 10)}), 4);
  ASSERT_FALSE(closed.ok);
  EXPECT_EQ(closed.error_text(), "No project path set. Please open a project folder first.");
}

// --- listing and registry -------------------------------------------------------------------------------------

TEST_F(ShareFixture, ListingLeavesOutHiddenFilesContextsAndLinks) {
  // The names sit on the edges of the rules. The comparison minds case, so "Subagent_1.txt" and
  // the ".TXT" file are listed; a conversation file needs both the prefix and ".txt" to be left
  // out, so the ".md" one stays; "contexts" must match a whole folder name at any depth, so
  // "x/contexts2" stays.
  for (const auto* rel : {"notes.txt", "subagent_1.txt", "conversation_2024.txt", "conversation_2024.md",
                          "contexts/a.txt", "x/contexts/b.txt", "x/contexts2", "Subagent_1.txt",
                          "conversation_2024.TXT"})
    put(session("S1") / rel, "12345");
  put(session("S2") / "contexts", "a file named contexts");
  put(session("S2") / "x" / "contexts", "also a file");
  stdfs::create_symlink(outside(), session("S1") / "link");
  // This link stays inside the session folder and is left out all the same: listing skips links,
  // whereas hashing follows those that do not leave the project.
  stdfs::create_symlink(session("S1") / "notes.txt", session("S1") / "note-link.txt");
  auto a = call("list_local_share_files", {{"sourceTitle", "S1"}});
  ASSERT_TRUE(a.ok) << a.error_text();
  std::vector<std::string> paths;
  for (const auto& f : a.value) {
    paths.push_back(f["relative_path"]);
    // A listed file has no id from the service yet, so its relative path serves as the id.
    EXPECT_EQ(f["file_id"], f["relative_path"]);
    EXPECT_EQ(f["file_size"], 5);
  }
  // The order is by byte value, not alphabetical as a reader would sort: upper case comes before
  // lower case, so "Subagent" precedes "conversation" and ".TXT" precedes ".md".
  EXPECT_EQ(paths, (std::vector<std::string>{"Subagent_1.txt", "conversation_2024.TXT", "conversation_2024.md",
                                             "notes.txt", "x/contexts2"}));
  EXPECT_EQ(a.value[4]["original_filename"], "contexts2");
  auto s2 = call("list_local_share_files", {{"sourceTitle", "S2"}});
  ASSERT_TRUE(s2.ok);
  // Of the two plain files named "contexts", the one at the top of the session folder is left out
  // and the one inside "x" is listed.
  ASSERT_EQ(s2.value.size(), 1u);
  EXPECT_EQ(s2.value[0]["relative_path"], "x/contexts");
  // A session folder that does not exist yields an empty list rather than an error; only a
  // malformed title is refused.
  auto missing = call("list_local_share_files", {{"sourceTitle", "Nope"}});
  ASSERT_TRUE(missing.ok);
  EXPECT_EQ(missing.value, json::array());
  auto bad = call("list_local_share_files", {{"sourceTitle", "../Outside"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error_text(), "source_title contains path separators or '..'");
}

TEST(ShareUploadRegistry, CancelSetsTheFlagOfTheRegisteredUploadOnly) {
  ShareUploadRegistry registry;
  // Has to exist before the calls below, since it can only hold lines logged during its lifetime.
  log::ScopedCapture logs;
  EXPECT_FALSE(cancel_local_share_upload("s1", registry));
  auto first = registry.register_share_upload("s1");
  auto second = registry.register_share_upload("s1");  // a second call for the same share replaces the entry
  EXPECT_TRUE(cancel_local_share_upload("s1", registry));
  // Cancelling again still answers true: the entry stays until it is unregistered, and the answer
  // tells that the flag is set, not that this call was the one to set it.
  EXPECT_TRUE(cancel_local_share_upload("s1", registry));
  // The replaced entry's flag is out of the registry's reach, so whoever holds it is no longer
  // cancelled through this id. The newer holder sees the request because copies of a
  // std::stop_source share one state.
  EXPECT_FALSE(first.stop_requested());
  EXPECT_TRUE(second.stop_requested());
  registry.unregister_share_upload("s1");
  EXPECT_FALSE(cancel_local_share_upload("s1", registry));
  EXPECT_TRUE(logs.sink().contains("[share-upload] cancellation requested for share s1"));
  EXPECT_TRUE(logs.sink().contains("[share-upload] no in-flight upload for share s1"));
}

// A page cancels the uploads of its own application: the same share id in another application is not touched.
TEST(ShareUploadRegistry, ThePageCancelsTheUploadsOfItsOwnApplicationOnly) {
  // Two separately made handles have separate state and hence separate registries, which is what
  // keeps equal share ids apart.
  AppHandle here, other;
  auto running = share_upload_registry(here).register_share_upload("s1");
  auto answer = testing::call_command(other, "cancel_local_share_upload", {{"shareId", "s1"}});
  ASSERT_TRUE(answer.ok) << answer.error_text();
  EXPECT_EQ(answer.value, json(false));
  EXPECT_FALSE(running.stop_requested());
  answer = testing::call_command(here, "cancel_local_share_upload", {{"shareId", "s1"}});
  ASSERT_TRUE(answer.ok) << answer.error_text();
  EXPECT_EQ(answer.value, json(true));
  EXPECT_TRUE(running.stop_requested());
}

// --- upload ---------------------------------------------------------------------------------------------------

class ShareUpload : public ShareFixture {
 protected:
  // One service process is shared by the whole suite, so what one test leaves in it would reach
  // the next. SetUp resets it each time; the tests that count requests or stored objects depend on
  // that.
  static void SetUpTestSuite() { service_ = new testing_support::ServiceProcess(); }
  static void TearDownTestSuite() { delete service_; }
  void SetUp() override {
    ShareFixture::SetUp();
    service_->reset();
    // Signs in for a real token. It is handed to the upload directly, so the application's user
    // state plays no part in these tests except where one goes through the dispatcher.
    auto r = http::send({"POST", service_->url("/auth/desktop/session"), {{"Content-Type", "application/json"}},
                         R"({"email":"ana@example.com"})"});
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = json::parse(r.body)["token"];
  }
  // Fixes the upload ids the service gives out next. The store's part paths contain the id, as in
  // "/store/up-one/2", so a test can script an answer for a part before the upload starts. A
  // failed assertion in here ends only this helper, not the test that called it.
  static void next_upload_ids(const std::vector<std::string>& ids) {
    auto r = http::send({"POST", service_->url("/__control/share/next-upload-ids"),
                         {{"Content-Type", "application/json"}}, json{{"ids", ids}}.dump()});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Hashes the files as a page would and turns the results into upload items.
  std::vector<LocalShareUploadItem> hashed(const std::vector<std::pair<std::string, std::string>>& files,
                                           std::uint64_t part_size) {
    json list = json::array();
    for (const auto& [rel, content] : files) {
      put(session("S1") / rel, content);
      list.push_back(file_entry(rel, content.size()));
    }
    auto a = hash(list, part_size);
    EXPECT_TRUE(a.ok) << a.error_text();
    std::vector<LocalShareUploadItem> items;
    // The check of a.ok keeps a failed hash from being indexed: the failure is recorded above and
    // the list comes back empty. The ids become "f1", "f2" and so on, replacing those of the
    // hashing entries.
    for (std::size_t i = 0; i < files.size() && a.ok; ++i)
      items.push_back({"f" + std::to_string(i + 1), files[i].first, files[i].second.size(),
                       a.value[i]["part_checksums"].get<std::vector<std::string>>(),
                       a.value[i]["part_sizes"].get<std::vector<std::uint64_t>>()});
    return items;
  }
  // Calls the command body itself, which allows a chosen registry and a retry base of 50 ms. The
  // waits between attempts are then 50, 100 and 200 ms instead of 500, 1000 and 2000.
  Status upload(const std::vector<LocalShareUploadItem>& items, const std::string& share = "sh1",
                ShareUploadRegistry* registry = nullptr) {
    return start_local_share_upload(app_, *project_, token_, share, "S1", items, {service_->url(), 10s},
                                    registry ? *registry : share_upload_registry(app_), 50ms);
  }
  // An object that cannot be fetched comes back as its status in angle brackets, so a comparison
  // with the expected bytes fails and does not mistake an error body for content.
  static std::string stored(const std::string& key) {
    auto r = http::send({"GET", service_->url("/__control/share/object?key=" + http::url_encode(key)), {}, "", 10s,
                         10s, 0ms, false, 64 * kMiB});
    return r.status == 200 ? r.body : "<" + std::to_string(r.status) + ">";
  }
  // The closing event of a run names no file, so its text has two blanks after the state, as in
  // "done  0/0 0/0". An error is appended only when the payload has that key.
  std::vector<std::string> upload_events() const {
    std::vector<std::string> out;
    for (const auto& p : rec_.webview->payloads_of("local-share-upload-progress"))
      out.push_back(p["state"].get<std::string>() + " " + p["file_id"].get<std::string>() + " " +
                    std::to_string(p["bytes_done"].get<std::uint64_t>()) + "/" +
                    std::to_string(p["bytes_total"].get<std::uint64_t>()) + " " +
                    std::to_string(p["files_done"].get<int>()) + "/" + std::to_string(p["files_total"].get<int>()) +
                    (p.contains("error") ? " " + p["error"].get<std::string>() : ""));
    return out;
  }
  static json requests_to(const std::string& path) {
    return service_->get("requests?path=" + http::url_encode(path, "/"));
  }
  static testing_support::ServiceProcess* service_;
  std::string token_;
};
testing_support::ServiceProcess* ShareUpload::service_ = nullptr;

// 12 MiB in 5 MiB parts: part 2 answered 500 three times, part 3 refused once with 403 (a fresh URL follows);
// the store assembles the identical bytes.
TEST_F(ShareUpload, SurvivesServerErrorsAndARefusalAndStoresTheIdenticalBytes) {
  log::ScopedCapture logs;
  const std::string content = random_bytes(12 * kMiB, 11);
  auto items = hashed({{"big.bin", content}}, 5 * kMiB);
  ASSERT_EQ(items.size(), 1u);
  next_upload_ids({"up-one"});
  // Three failures are the most a part can survive, as the fourth attempt is the last.
  service_->script({{"method", "PUT"}, {"path", "/store/up-one/2"}, {"times", 3}, {"status", 500}, {"body", "busy"}});
  service_->script({{"method", "PUT"}, {"path", "/store/up-one/3"}, {"status", 403}, {"body", "expired"}});
  auto done = upload(items);
  ASSERT_TRUE(done) << done.error();
  // Compared as a plain truth value, so a mismatch does not print 12 MiB of random bytes.
  EXPECT_TRUE(stored("shares/sh1/f1") == content);
  // The byte counts rise by 5, 5 and 2 MiB, once per part and in part order: failed attempts add
  // nothing. The file counts as done only in the event after its completion, not with its last
  // part.
  EXPECT_EQ(upload_events(), (std::vector<std::string>{
                                 "uploading f1 5242880/12582912 0/1", "uploading f1 10485760/12582912 0/1",
                                 "uploading f1 12582912/12582912 0/1", "file_done f1 12582912/12582912 1/1",
                                 "done  12582912/12582912 1/1"}));
  for (const auto* line : {"[share-upload] part 2 failed with 500 Internal Server Error: busy — retrying in 50ms "
                           "(attempt 1/4)",
                           "[share-upload] part 2 failed with 500 Internal Server Error: busy — retrying in 100ms "
                           "(attempt 2/4)",
                           "[share-upload] part 2 failed with 500 Internal Server Error: busy — retrying in 200ms "
                           "(attempt 3/4)",
                           "[share-upload] re-signed part 3 of f1", "[share-upload] share sh1: all 1 file(s) uploaded"})
    EXPECT_TRUE(logs.sink().contains(line)) << line;
  // One refresh, for the refused part 3. The three server errors on part 2 were retried without
  // asking for new URLs.
  EXPECT_EQ(requests_to("/api/v1/share/local/sh1/files/f1/refresh-urls").size(), 1u);
  EXPECT_EQ(requests_to("/api/v1/share/local/sh1/abort").size(), 0u);
}

// Failures end the run, report the files really done, and abort the share once.
TEST_F(ShareUpload, FailuresReportTheirTextTheFilesDoneAndAbortTheShare) {
  struct Case {
    std::string name;
    json script;  // on the first part of the second file
    std::string error;
  };
  // The missing ETag is scripted for a single answer, so a second attempt would reach the store
  // and succeed; the failure shows that this case is not retried. The refusal is scripted for all
  // four attempts, since fresh URLs would otherwise let the part through.
  const std::vector<Case> cases = {
      {"no etag", {{"status", 200}}, "b.txt: S3 response had no ETag"},
      {"403 four times", {{"status", 403}, {"times", 4}, {"body", "no"}},
       "b.txt: part 1 failed with 403 Forbidden: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.webview->clear();
    auto items = hashed({{"a.txt", "first file"}, {"b.txt", "second"}}, 4);
    // The first two characters of the case name give each case its own upload and share ids
    // ("up-no" and "sh-no", "up-40" and "sh-40"). The service is not reset between the cases, so
    // shared ids would mix up their abort counts.
    const std::string id = "up-" + c.name.substr(0, 2);
    next_upload_ids({id});
    json script = c.script;
    script["method"] = "PUT";
    script["path"] = "/store/" + id + "/1";
    service_->script(script);
    // Only the second file is uploaded, so the scripted answer on its first part decides the run.
    auto failed = upload({items[1]}, "sh-" + c.name.substr(0, 2));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    auto last = rec_.webview->last_payload("local-share-upload-progress");
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["state"], "failed");
    EXPECT_EQ((*last)["error"], c.error);
    EXPECT_EQ(requests_to("/api/v1/share/local/sh-" + c.name.substr(0, 2) + "/abort").size(), 1u);
  }
}

TEST_F(ShareUpload, AFailureAfterACompletedFileReportsThatFile) {
  // Part size 0 makes each file one part, so a.txt needs just one PUT before it is complete.
  auto items = hashed({{"a.txt", "first file"}, {"b.txt", "second"}}, 0);
  // b.txt's start is refused; a.txt (started first, one at a time through the four slots) may complete.
  service_->script({{"method", "POST"}, {"path", "/api/v1/share/local/sh9/files/f2/start"}, {"status", 500},
                    {"delayMs", 1500}, {"body", "down"}});
  auto failed = upload(items, "sh9");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "b.txt: share_local_start_file returned status 500 Internal Server Error: down");
  auto last = rec_.webview->last_payload("local-share-upload-progress");
  ASSERT_TRUE(last);
  // The delay on the start of b.txt gives a.txt time to finish first. The failure event must then
  // still count it: one file and the ten bytes of "first file".
  EXPECT_EQ((*last)["files_done"], 1);  // the real count, not 0
  EXPECT_EQ((*last)["bytes_done"], 10);
}

TEST_F(ShareUpload, RefusedPathsAndPartsOutsideTheBoundsSendNoPart) {
  auto items = hashed({{"a.txt", "first file"}}, 4);
  auto bad = items;
  // The bad path comes second, after a valid file. That file must not be started either, so the
  // paths are checked before any upload begins, and the refusal still aborts the share.
  bad.push_back({"f9", "../x", 1, {"x"}, {1}});
  auto r = upload(bad, "sh-path");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid relative path: ../x");
  EXPECT_EQ(requests_to("/api/v1/share/local/sh-path/files/f1/start").size(), 0u);
  EXPECT_EQ(requests_to("/api/v1/share/local/sh-path/abort").size(), 1u);

  // A start answer whose parts do not add up to the file is refused before anything is read or sent, also when
  // their sum is too large to count and would wrap around to the file's size.
  struct Announced {
    std::string share;
    std::string sizes;  // the three parts' sizes, as JSON text (a JSON number above 2^53 must not pass through Node)
    std::string error;
  };
  // The file has ten bytes cut into 4, 4 and 2, so three announced parts match in number and only
  // their sum is wrong. In the last case 18446744073709551615 + 11 wraps around to 10 in 64 bits,
  // exactly the file's size, so a plain addition would accept it.
  const std::vector<Announced> announced = {
      {"sh-big", "1099511627776, 1, 1", "a.txt: backend announced parts of 1099511627778 bytes in all for a file of 10 bytes"},
      {"sh-small", "4, 4, 1", "a.txt: backend announced parts of 9 bytes in all for a file of 10 bytes"},
      {"sh-wrap", "18446744073709551615, 11, 0",
       "a.txt: backend announced parts of more than 18446744073709551615 bytes in all for a file of 10 bytes"},
  };
  for (const auto& a : announced) {
    SCOPED_TRACE(a.share);
    std::string parts;
    int number = 0;
    // Takes one size per round up to the next comma. Without a comma the rest is the last size,
    // and the emptied view ends the loop. The blank left before a later size is harmless in JSON.
    for (std::string_view rest = a.sizes; !rest.empty();) {
      const auto comma = rest.find(',');
      const std::string size(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      ++number;
      parts += fmt::format(R"({}{{"part_number":{},"url":"{}","size":{},"checksum_sha256":"x"}})", number > 1 ? "," : "",
                           number, service_->url("/store/u/" + std::to_string(number)), size);
    }
    service_->script({{"method", "POST"}, {"path", "/api/v1/share/local/" + a.share + "/files/f1/start"},
                      {"status", 200}, {"headers", {{"Content-Type", "application/json"}}},
                      {"body", R"({"upload_id":"u","s3_key":"k","parts":[)" + parts + "]}"}});
    auto r = upload(items, a.share);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), a.error);
  }
  // Covers the three shares together, since their announced URLs all point to the same store
  // paths.
  EXPECT_EQ(requests_to("/store/u/1").size(), 0u);
}

// Part size 0 on a file above what a part once could be: one part, read from the file while it is sent, and the
// store holds the same bytes. (The peak memory of such an upload is measured by bench/share_upload.)
TEST_F(ShareUpload, PartSizeZeroSendsALargeFileAsOnePart) {
  const std::uint64_t size = 128 * kMiB + 3;
  const auto file = session("S1") / "large.bin";
  stdfs::create_directories(file.parent_path());
  {
    // Only 14 bytes are written; the ranges skipped by seeking read as zeros. The last seek goes
    // to four bytes before the end, so "tail" brings the file to exactly its size. The enclosing
    // block closes the stream, so the data is on disk before the size is checked.
    std::ofstream out(file, std::ios::binary);
    out << "head";
    out.seekp(static_cast<std::streamoff>(size / 2));
    out << "middle";
    out.seekp(static_cast<std::streamoff>(size - 4));
    out << "tail";
  }
  ASSERT_EQ(stdfs::file_size(file), size);
  auto a = hash(json::array({file_entry("large.bin", size)}), 0);
  ASSERT_TRUE(a.ok) << a.error_text();
  ASSERT_EQ(a.value[0]["part_sizes"], json::array({size}));
  const std::string sha256 = a.value[0]["sha256"];
  EXPECT_EQ(sha256, sha256sum_base64(file, 0, size));
  const LocalShareUploadItem item{"f1", "large.bin", size, a.value[0]["part_checksums"].get<std::vector<std::string>>(),
                                  {size}};
  auto done = upload({item}, "sh-large");
  ASSERT_TRUE(done) << done.error();
  // Asks the store for the size and digest of what it holds, so the large object need not be
  // fetched back. The digest was checked against sha256sum above, which makes the comparison
  // independent of the hashing code.
  const json shares = service_->get("share");
  ASSERT_EQ(shares["objects"].size(), 1u);
  EXPECT_EQ(shares["objects"][0]["key"], "shares/sh-large/f1");
  EXPECT_EQ(shares["objects"][0]["size"], size);
  EXPECT_EQ(shares["objects"][0]["sha256"], sha256);
}

// A cancellation mid-upload ends the part in flight at once, aborts the share and answers "cancelled".
TEST_F(ShareUpload, CancelMidUploadStopsPromptlyAndAbortsTheShare) {
  // A registry of the test's own, handed both to the upload and to the cancelling thread, so the
  // two meet under the same share id.
  ShareUploadRegistry registry;
  auto items = hashed({{"a.bin", random_bytes(3 * 1024, 3)}}, 1024);
  next_upload_ids({"up-c"});
  // The second part hangs in the store; only the cancellation can end it.
  service_->script({{"method", "PUT"}, {"path", "/store/up-c/2"}, {"status", 200}, {"delayMs", 60000}});
  std::thread canceller([&] {
    // Waits until the store has seen the request for part 2, so that the cancellation hits a part
    // in flight and part 1 is already counted. It gives up after 400 rounds of 25 ms, about ten
    // seconds, and cancels anyway.
    for (int i = 0; i < 400 && requests_to("/store/up-c/2").empty(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(cancel_local_share_upload("sh-c", registry));
  });
  auto r = upload(items, "sh-c", &registry);
  // The join has to come before the first assertion that can leave the test: destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  // The command answers with the bare word, while the event below carries the file's own text with
  // its path.
  EXPECT_EQ(r.error(), "cancelled");
  auto last = rec_.webview->last_payload("local-share-upload-progress");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["state"], "cancelled");
  // Had the PUT in flight run on, the store's late answer (no ETag) would be the error.
  EXPECT_EQ((*last)["error"], "a.bin: upload cancelled");
  // Only part 1 counts. The interrupted part 2 adds nothing, however much of it had been sent.
  EXPECT_EQ((*last)["bytes_done"], 1024);
  EXPECT_EQ(requests_to("/store/up-c/3").size(), 0u);
  EXPECT_EQ(requests_to("/api/v1/share/local/sh-c/abort").size(), 1u);
  EXPECT_FALSE(cancel_local_share_upload("sh-c", registry));  // unregistered when it ended
}

TEST_F(ShareUpload, EmptyListIsDoneAtOnceAndSignedOutIsRefused) {
  // With no files there is nothing to start, and the run goes straight to its closing event with
  // zero counts.
  auto r = upload({}, "sh-empty");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(upload_events(), (std::vector<std::string>{"done  0/0 0/0"}));
  EXPECT_EQ(requests_to("/api/v1/share/local/sh-empty/abort").size(), 0u);
  rec_.webview->clear();
  // Manages a user state in which nobody has signed in. The call goes through the dispatcher
  // because the command reads its token there, a step that the upload helper bypasses.
  app_.state().manage(std::make_shared<UserInfoState>());
  auto out = call("start_local_share_upload", {{"shareId", "s"}, {"sourceTitle", "S1"}, {"files", json::array()}});
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error_text(), "No auth token found - user may not be logged in");
  // The refusal comes before the run begins, so the page gets an error answer but no "failed"
  // event.
  EXPECT_EQ(rec_.webview->count("local-share-upload-progress"), 0u);
}

}  // namespace
}  // namespace varnex::desktop::commands
