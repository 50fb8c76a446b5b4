/*
 * Pins the results the file-browsing commands hand to the page: the order of JSON members, which
 * fields are written as null, and how times and identifiers are formed. Records are built by hand
 * rather than found by walking a folder, and the dumped text is compared whole, so renaming,
 * reordering or dropping a member breaks a test.
 */
#include "desktop/src/commands/get_all_local_runtime_files.h"
#include "desktop/src/commands/get_local_file_tree.h"
#include "desktop/src/commands/search_local_files.h"

#include "common/text/uuid.h"

#include <gtest/gtest.h>

namespace varnex::desktop::commands {
namespace {

using nlohmann::ordered_json;

TEST(FileTreeTimes, NoTimeBefore1970) {
  using namespace std::chrono;
  // A time before the epoch gives no value at all rather than a negative count.
  EXPECT_EQ(seconds_since_epoch(system_clock::time_point{} - seconds(1)), std::nullopt);
  // Part seconds are dropped: 1500 ms gives 1.
  EXPECT_EQ(seconds_since_epoch(system_clock::time_point{} + milliseconds(1500)), 1);
}

TEST(FileSearchItem, WrittenInItsDeclaredOrder) {
  ordered_json j = FileSearchItem{"z", "/home/user/user_data/A/z", true};
  EXPECT_EQ(j.dump(), R"({"name":"z","path":"/home/user/user_data/A/z","item_type":"folder"})");
}

TEST(RuntimeFiles, ListingPutsFoldersFirstThenNamesInByteOrderWithNullFields) {
  RuntimeFileListing listing{{{"b.txt", "/p/b.txt", false}, {"A.txt", "/p/A.txt", false}, {"z", "/p/z", true}}, "Alpha"};
  // z is last by name yet comes first as the only folder; A.txt then precedes b.txt because 'A' is
  // 0x41 and 'b' is 0x62.
  sort_listing(listing.items);
  ordered_json j = listing;
  EXPECT_EQ(j.dump(),
            R"({"items":[{"children":null,"last_modified":null,"name":"z","path":"/p/z","size":null,"type":"directory"},)"
            R"({"children":null,"last_modified":null,"name":"A.txt","path":"/p/A.txt","size":null,"type":"file"},)"
            R"({"children":null,"last_modified":null,"name":"b.txt","path":"/p/b.txt","size":null,"type":"file"}],)"
            R"("root_path":"Alpha"})");
}

TEST(RuntimeFiles, EveryRecordGetsAFreshIdentifierAndAnRfc3339Time) {
  const auto when = std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000);
  auto first = make_runtime_file_record("/p/a.txt", "a.txt", when);
  auto second = make_runtime_file_record("/p/a.txt", "a.txt", when);
  EXPECT_NE(first.file_id, second.file_id);
  EXPECT_TRUE(text::is_uuid_v4(first.file_id)) << first.file_id;
  ordered_json j = RuntimeFilesResponse{std::vector<RuntimeFileRecord>{first}};
  // The identifier is fresh on each run, so it is spliced into the expected text.
  EXPECT_EQ(j.dump(), R"({"data":{"local_runtime_tree":[{"created_at":"2023-11-14T22:13:20+00:00","file_id":")" +
                          first.file_id +
                          R"(","file_path":"/p/a.txt","original_filename":"a.txt"}]},)"
                          R"("message":"Local runtime tree fetched successfully","success":true})");
  // A default response leaves the data key out instead of writing it as null.
  ordered_json none = RuntimeFilesResponse{};
  EXPECT_FALSE(none.contains("data"));
}

}  // namespace
}  // namespace varnex::desktop::commands
