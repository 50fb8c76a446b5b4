/*
 * Runs the settings store against real files in a temporary data folder and compares what memory
 * answers with what store.json holds, including after failed loads and failed saves. The store is
 * shared by the whole process, so the fixture drops it around each test, and a reset in the middle
 * of a test stands in for a restart. One test needs a real second process: it starts this binary
 * again as a writer, kills it after random delays and checks that the file is one complete state.
 */
#include "desktop/src/utils/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "common/fs/atomic_file.h"
#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "common/testing/file_text.h"
#include "common/testing/little_memory.h"
#include "common/app_folders/paths.h"
#include "common/app_folders/paths_testing.h"

extern char** environ;

namespace varnex::desktop::utils {
namespace {

using ::varnex::testing_support::expect_file_text;
using ::varnex::testing_support::write_text;

using nlohmann::json;

// Gives each test its own data folder by pointing LOCALAPPDATA at a temporary one; tests reach the
// store only through the public accessors and look at the file with on_disk.
class StoreTest : public ::testing::Test {
 protected:
  // The registry outlives a single test, so dropping its stores makes the first access load this
  // test's file.
  void SetUp() override { reset_stores_for_testing(); }
  void TearDown() override { reset_stores_for_testing(); }
  // Spelled out here without app_folders, so comparing store_path() with file() checks two
  // separate derivations.
  std::filesystem::path data() const { return dir_.path() / "Varnex" / "Data"; }
  std::filesystem::path file() const { return data() / "store.json"; }
  // This parse throws on malformed text, so a broken file fails the test without a separate
  // expectation.
  json on_disk() const { return json::parse(expect_file_text(file())); }

  // Must stay declared before lad_, whose initializer reads this folder's path.
  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  // Only fills the parameter: the accessors do not use the handle to find their store.
  AppHandle app_;
};

TEST_F(StoreTest, ValuesRoundTripThroughMemoryAndFile) {
  const json gateway_params = {{"instance_name", "ana-1"}, {"docker_image_id", "img"}, {"is_gpu", true}};
  ASSERT_TRUE(store_set(app_, "selected_docker_image_id", "img-7").ok());
  ASSERT_TRUE(store_set(app_, "selected_is_gpu", true).ok());
  ASSERT_TRUE(store_set(app_, "selected_image_size_gb", 12.5).ok());
  ASSERT_TRUE(store_set(app_, "gateway_params", gateway_params).ok());
  ASSERT_TRUE(store_set(app_, "selected_region", "eu-west1").ok());
  ASSERT_TRUE(store_set(app_, "selected_region", "us-east1").ok());  // replaces
  EXPECT_EQ(store_path(), file());

  // Run twice, first against memory and then against a store loaded again from the file, so both
  // must give the same answers.
  auto check = [&] {
    EXPECT_EQ(store_get_string(app_, "selected_docker_image_id")->value(), "img-7");
    EXPECT_EQ(store_get(app_, "selected_is_gpu")->value(), json(true));
    EXPECT_EQ(store_get(app_, "selected_image_size_gb")->value(), json(12.5));
    EXPECT_EQ(store_get(app_, "gateway_params")->value(), gateway_params);
    EXPECT_EQ(store_get_string(app_, "selected_region")->value(), "us-east1");
    EXPECT_FALSE(store_get(app_, "instance_name")->has_value());
    EXPECT_FALSE(store_get_string(app_, "instance_name")->has_value());
  };
  check();
  // Six sets leave five keys, because selected_region was set twice.
  EXPECT_EQ(on_disk().size(), 5u);
  reset_stores_for_testing();  // as a new process would: everything comes back from the file
  check();

  ASSERT_TRUE(store_delete(app_, "selected_region").ok());
  EXPECT_FALSE(store_get(app_, "selected_region")->has_value());
  EXPECT_FALSE(on_disk().contains("selected_region"));
  ASSERT_TRUE(store_clear(app_).ok());
  EXPECT_EQ(on_disk(), json::object());
  EXPECT_FALSE(store_get(app_, "selected_is_gpu")->has_value());
}

TEST_F(StoreTest, GetStringOfAnotherTypeIsAnErrorAndLeavesTheValue) {
  // A stored null is a present value: store_get returns it, while store_get_string reports the
  // wrong type instead of an absent key.
  for (const json& v : {json(nullptr), json(3), json(false), json::array({"a"}), json::object({{"a", "b"}})}) {
    ASSERT_TRUE(store_set(app_, "lima_setup", v).ok());
    auto r = store_get_string(app_, "lima_setup");
    ASSERT_FALSE(r.ok()) << v;
    EXPECT_EQ(r.error(), "Value for key 'lima_setup' is not a string");
    EXPECT_EQ(store_get(app_, "lima_setup")->value(), v);
  }
}

TEST_F(StoreTest, DeleteOfAnAbsentKeyStillSavesAndCreatesTheFile) {
  // With no data folder yet, the delete has to create the folder as well as the file.
  ASSERT_FALSE(std::filesystem::exists(data()));
  ASSERT_TRUE(store_delete(app_, "selected_region").ok());
  EXPECT_EQ(on_disk(), json::object());
}

// The settings name the user: the file is owner-only, also when an older run left it readable by everyone.
TEST_F(StoreTest, FileIsOwnerOnly) {
  write_text(file(), R"({"instance_name": "from-disk"})");
  // Sets the mode explicitly, so the starting point does not depend on the umask.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(store_set(app_, "selected_region", "eu-west1").ok());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key from disk must survive: the file is loaded before the set, and the save then writes
  // both.
  EXPECT_EQ(on_disk(), json({{"instance_name", "from-disk"}, {"selected_region", "eu-west1"}}));
}

// The name means that the file is read only once, at first use, not that it is write-protected.
TEST_F(StoreTest, FileIsReadOnlyAtFirstUse) {
  write_text(file(), R"({"instance_name": "from-disk"})");
  EXPECT_EQ(store_get_string(app_, "instance_name")->value(), "from-disk");
  write_text(file(), R"({"instance_name": "changed-behind-our-back"})");
  EXPECT_EQ(store_get_string(app_, "instance_name")->value(), "from-disk");
  // A deleted file comes back whole with the next save.
  std::filesystem::remove(file());
  ASSERT_TRUE(store_set(app_, "connection_id", "c-1").ok());
  // The save writes the whole object from memory, so instance_name returns with the value first
  // loaded, not the one written to the file later.
  EXPECT_EQ(on_disk(), json({{"instance_name", "from-disk"}, {"connection_id", "c-1"}}));
}

TEST_F(StoreTest, MalformedFileIsSetAsideAndEveryKeyReadsMissing) {
  // Nested deeper than the strict reader allows: kept as it was, the next save would write it back with an
  // indentation that grows with the depth (20,000 levels became 800 MB).
  const std::string deep = "{\"gateway_params\": " + std::string(200, '[') + std::string(200, ']') + "}";
  // Covers a cut-off object, valid JSON that is not an object, an empty file, bytes that are not
  // UTF-8 and too deep nesting. The last entry needs its explicit length of 23: built from a plain
  // C string it would end at the NUL and leave `{}`, which is a valid store.
  const std::string contents[] = {"{\"instance_name\": \"ana-1\",", "[1, 2]", "\"text\"", "null", "", "\xff\xfe{}",
                                  deep, std::string("{}\0{\"instance_name\": 1}", 23)};
  for (const auto& bad : contents) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    // Both resets are needed for each content: a set-aside file from the previous round would
    // spoil the count below, and a store still in memory would keep the new file from being
    // loaded.
    std::filesystem::remove_all(data());
    reset_stores_for_testing();
    write_text(file(), bad);
    // Must be in place before the first access, since that is when the load logs its warning.
    log::ScopedCapture cap;

    auto got = store_get(app_, "instance_name");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(store_get_string(app_, "instance_name").ok());

    // The user's bytes are kept beside, under a name the next save does not touch.
    std::vector<std::filesystem::path> aside;
    for (auto& e : std::filesystem::directory_iterator(data())) {
      if (e.path().filename().string().starts_with("store.json.corrupt-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(expect_file_text(aside[0]), bad);
    auto recs = cap.sink().records();
    // Two reads but one warning: the second read finds the empty store already in memory and does
    // not load again.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_NE(recs[0].message.find(aside[0].filename().string()), std::string::npos) << recs[0].message;

    ASSERT_TRUE(store_set(app_, "connection_id", "c-1").ok());
    EXPECT_EQ(on_disk(), json({{"connection_id", "c-1"}}));
    EXPECT_EQ(expect_file_text(aside[0]), bad);
  }
}

// Linux lets a folder be opened for reading and fails only the read itself, so the loader takes
// its failure branch and not the one for a missing file.
TEST_F(StoreTest, UnreadableFileIsSetAsideToo) {
  std::filesystem::create_directories(file() / "inner");  // a folder where the file should be: reading fails
  EXPECT_FALSE(store_get(app_, "instance_name")->has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(store_set(app_, "instance_name", "ana-1").ok());
  EXPECT_EQ(on_disk(), json({{"instance_name", "ana-1"}}));
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(data())) {
    // Looking for `inner` shows that the folder was renamed with its content, not replaced by an
    // empty one.
    aside += e.path().filename().string().starts_with("store.json.corrupt-") && std::filesystem::exists(e.path() / "inner");
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(StoreTest, FailedSaveKeepsTheChangeInMemoryUntilTheNextGoodSave) {
  // With a plain file in place of the folder, loading fails with ENOTDIR, which counts as a
  // missing file. The store therefore starts empty and only the saves fail.
  write_text(dir_.path() / "Varnex", "a file where the folder must go");
  auto set = store_set(app_, "instance_name", "ana-1");
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().starts_with("Failed to save store: ")) << set.error();
  EXPECT_EQ(store_get_string(app_, "instance_name")->value(), "ana-1");

  auto del = store_delete(app_, "selected_region");
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(del.error().starts_with("Failed to save store: ")) << del.error();

  std::filesystem::remove(dir_.path() / "Varnex");
  ASSERT_TRUE(store_set(app_, "connection_id", "c-1").ok());
  // The first key was never saved by its own call; it reaches the file because the next good save
  // writes everything in memory.
  EXPECT_EQ(on_disk(), json({{"instance_name", "ana-1"}, {"connection_id", "c-1"}}));

  // The good save above turned this path into a folder, so it must go before a file can block the
  // way again.
  std::filesystem::remove_all(dir_.path() / "Varnex");
  write_text(dir_.path() / "Varnex", "again");
  auto clear = store_clear(app_);
  ASSERT_FALSE(clear.ok());
  EXPECT_TRUE(clear.error().starts_with("Failed to save cleared store: ")) << clear.error();
  // The clear took effect in memory although its save failed, just as a failed set does.
  EXPECT_FALSE(store_get(app_, "instance_name")->has_value());
}

TEST_F(StoreTest, TextThatIsNotUtf8IsRefusedWithoutBreakingLaterSaves) {
  // Writing JSON text throws on the byte 0xff. The value is tried before it enters the store, so
  // the key stays absent and the next save succeeds.
  auto r = store_set(app_, "instance_name", std::string("bad\xff"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to save store: ")) << r.error();
  EXPECT_FALSE(store_get(app_, "instance_name")->has_value());
  ASSERT_TRUE(store_set(app_, "connection_id", "c-1").ok());
  EXPECT_EQ(on_disk(), json({{"connection_id", "c-1"}}));
}

TEST_F(StoreTest, ValueNestedTooDeepToReadBackIsRefused) {
  // Wraps a string in the given number of arrays: nested(2) is `[["leaf"]]`.
  auto nested = [](std::size_t depth) {
    json v = "leaf";
    for (std::size_t i = 0; i < depth; ++i) v = json::array({std::move(v)});
    return v;
  };
  // The store's own object is one level: a value may nest one level less than the reader allows.
  ASSERT_TRUE(store_set(app_, "deepest", nested(varnex::json::kMaxDepth - 1)).ok());
  // The limit needs its full name because `json` means the nlohmann type in this file.
  auto r = store_set(app_, "too_deep", nested(varnex::json::kMaxDepth));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to save store: recursion limit exceeded");
  EXPECT_FALSE(store_get(app_, "too_deep")->has_value());
  // Only a load from the file shows that the strict reader accepts the deepest permitted value;
  // without the reset the answer would come from memory.
  reset_stores_for_testing();
  EXPECT_EQ(store_get(app_, "deepest")->value(), nested(varnex::json::kMaxDepth - 1));
}

// Sets a value whose indented text is a hundred times its compact text in an address space too small for the
// indented text; exits 0 when the save answers with its error text.
[[noreturn]] void save_with_little_memory(const AppHandle& app) {
  // Built before the limit is set, so that memory runs out in the save and not while preparing the
  // value.
  json value = varnex::testing_support::wide_nested_value();
  // Exit code 2 means that the limit of 96 MiB could not be set, which keeps that case apart from
  // 1, a save that gave the wrong answer.
  if (!varnex::testing_support::cap_address_space(96 * 1024 * 1024)) ::_exit(2);
  auto r = store_set(app, "wide", std::move(value));
  ::_exit(!r.ok() && r.error().starts_with("Failed to save store: ") ? 0 : 1);
}

TEST_F(StoreTest, SaveThatRunsOutOfMemoryIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh: other threads hold no locks
  // The limit is applied in the child process, so the remaining tests keep their full address
  // space.
  EXPECT_EXIT(save_with_little_memory(app_), ::testing::ExitedWithCode(0), "");
}

// Eight threads set 25 different keys each. Every set saves the whole object, so a save built from
// an outdated copy would lose keys and leave fewer than 200.
TEST_F(StoreTest, ConcurrentWritersAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(store_set(app_, fmt::format("t{}-{}", t, i), i).ok());
    });
  }
  for (auto& t : threads) t.join();
  auto disk = on_disk();
  EXPECT_EQ(disk.size(), 200u);
  EXPECT_EQ(disk["t7-24"], json(24));
}

// --- A writer killed at random moments never leaves a broken store.json. ---------------------------------------

constexpr int kWriterKeys = 120;
constexpr const char* kWriterChildVar = "VARNEX_STORE_WRITER_CHILD";

// Padded to three digits: index 7 gives `k007`.
std::string writer_key(int i) { return fmt::format("k{:03}", i); }
// Each value has its own length, so one stored under the wrong key is noticed: index 0 gives 64
// times `a`, index 27 gives 1792 times `b`. All 120 values together hold 464,640 characters, so
// later saves have more to write.
json writer_value(int i) { return std::string(64 + 64 * static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)); }

// The store after the first n keys were set: the only states a writer can leave behind.
json writer_state(std::size_t n) {
  // The writer adds keys in index order, so the number of keys alone determines the whole content.
  // That lets the parent check a file knowing only its size.
  json s = json::object();
  for (std::size_t i = 0; i < n; ++i) s[writer_key(static_cast<int>(i))] = writer_value(static_cast<int>(i));
  return s;
}

// The child: picks up where the file stands and adds one key per save until every key is in.
[[noreturn]] void run_writer_child() {
  // The child must see the parent's LOCALAPPDATA, which it gets through the copied environment;
  // otherwise it would write to a different store.json.
  AppHandle app;
  for (int i = 0; i < kWriterKeys; ++i) {
    auto have = store_get(app, writer_key(i));
    // Compares the value and not just the key, so resuming skips only what an earlier child stored
    // correctly.
    if (have.ok() && have->has_value() && **have == writer_value(i)) continue;
    // Exit code 3 makes a failed save visible to the parent, which accepts only 0 or death by
    // SIGKILL.
    if (!store_set(app, writer_key(i), writer_value(i)).ok()) ::_exit(3);
  }
  ::_exit(0);
}

// The test re-runs this binary as the writer; the switch is read before the test framework starts.
[[maybe_unused]] const bool kWriterChild = [] {
  // run_writer_child does not return, so a child never reaches main or any test. The store's
  // registry is a function-local static, created at its first call, so it does not depend on the
  // order of static initialization.
  if (std::getenv(kWriterChildVar) != nullptr) run_writer_child();
  return false;
}();

// The name decides what goes: the suffix of 16 hexadecimal digits is removed, while `user-notes`
// stays although it shares the prefix. A plain read is enough to trigger the cleanup.
TEST_F(StoreTest, TemporaryFilesOfAKilledWriterGoAtFirstUse) {
  write_text(file(), R"({"a":1})");
  write_text(data() / "store.json.tmp-0123456789abcdef", R"({"a":)");
  write_text(data() / "store.json.tmp-user-notes", "kept");
  auto got = store_get(app_, "a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, json(1));
  EXPECT_FALSE(std::filesystem::exists(data() / "store.json.tmp-0123456789abcdef"));
  EXPECT_TRUE(std::filesystem::exists(data() / "store.json.tmp-user-notes"));
}

TEST_F(StoreTest, KilledWriterLeavesOneOfTheWrittenStates) {
  // The environment, path and argument list are prepared before any fork, so the forked child only
  // has to call execve or _exit and allocates nothing.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kWriterChildVar) + "=1");
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete: adding another string could move the
  // earlier ones and leave these dangling.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  // On Linux this link names the running binary, so the child is built from the same store code as
  // the test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};

  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  // Printed with a failure so the same sequence of delays can be drawn again; the scheduling of
  // the processes can still differ.
  SCOPED_TRACE("seed " + std::to_string(seed));

  // Upper bound of the random delay, adjusted to the machine's speed: it doubles to at most 2
  // seconds when a killed child made no progress and halves to at least 1 millisecond after a
  // complete run. From 20,000 the next value is thus 40,000 or 10,000.
  int max_delay_us = 20000;
  std::size_t last_n = 0;
  int mid_run_kills = 0;
  int completed = 0;
  // Ends after 40 useful kills, or after 300 rounds if the timing rarely fits.
  for (int round = 0; round < 300 && mid_run_kills < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execve(self.c_str(), argv, envp.data());
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_delay_us)(rng)));
    ::kill(pid, SIGKILL);
    // A child that finished before the signal stays a zombie until waitpid collects it, so its pid
    // cannot have passed to another process when the kill is sent.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // Besides 3 from the writer, this also catches 127, the code for a failed execve.
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "writer failed, status " << status;

    std::size_t n = 0;
    // No file is a valid outcome too: the child died before its first save, and n stays 0.
    if (std::filesystem::exists(file())) {
      // Parses without exceptions: broken text gives a discarded value, which is not an object, so
      // the assertion below can name the round.
      auto parsed = json::parse(expect_file_text(file()), nullptr, false);
      ASSERT_TRUE(parsed.is_object()) << "round " << round << ": store.json is broken";
      n = parsed.size();
      ASSERT_LE(n, static_cast<std::size_t>(kWriterKeys));
      ASSERT_EQ(parsed, writer_state(n)) << "round " << round;
    }
    // Counts only kills after new progress and before the end: going from 30 to 47 keys counts,
    // staying at 30 or reaching 120 does not.
    if (killed && n > last_n && n < static_cast<std::size_t>(kWriterKeys)) ++mid_run_kills;
    // A child that got nowhere was killed too early (a slow start): give the next one longer.
    if (n == last_n && killed) max_delay_us = std::min(max_delay_us * 2, 2'000'000);
    // A child killed between its last save and its exit also counts as complete, since no key is
    // left to add.
    if (!killed || n == static_cast<std::size_t>(kWriterKeys)) {
      // A child that finished was given too long: bring the kills forward again.
      max_delay_us = std::max(max_delay_us / 2, 1000);
      ++completed;
      std::filesystem::remove(file());  // start growing again
      n = 0;
    }
    // The next child resumes from this file, so progress is measured against this count; after a
    // complete run it is 0 again.
    last_n = n;
  }
  // Recorded but not asserted: a killed writer may leave a temporary file, which the next first
  // use of the store removes.
  int leftovers = 0;
  for (auto& e : std::filesystem::directory_iterator(data())) leftovers += e.path().filename().string().find(".tmp-") != std::string::npos;
  RecordProperty("mid_run_kills", mid_run_kills);
  RecordProperty("kills_during_a_write", leftovers);
  RecordProperty("completed_runs", completed);
  EXPECT_GT(mid_run_kills, 0) << "no writer was ever stopped part-way; the test proved nothing";
}

}  // namespace
}  // namespace varnex::desktop::utils
