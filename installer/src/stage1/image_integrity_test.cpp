/*
 * Feeds verify_image_stream whole, cut, altered and extended archives made from one generated tar,
 * and checks a phrase of the error as well as the verdict, so a case cannot pass by failing for
 * another reason. A separate test holds the cap on the unpacked size.
 */
#include "installer/src/stage1/image_integrity.h"

#include "common/testing/temp_dir.h"
#include "installer/src/stage1/testing/image_files.h"

#include <gtest/gtest.h>

#include <fstream>

namespace varnex::installer {
namespace {

using testing_support::TempDir;
namespace img = installer::testing;

void write(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the check opens the file. Truncation matters because the cases reuse one file name.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ImageIntegrity, AFullReadTellsWholeArchivesFromCutOrStitchedOnes) {
  TempDir dir;
  const std::string tar = img::tar_of(7, 300000);
  const std::string gz = img::gzip_member(tar);
  std::string flipped = gz;
  // One changed bit may surface as bad compressed data or as a CRC mismatch; both are reported as
  // "damaged", so the case holds either way.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string bad_checksum = tar;
  // Changes the first header's name field, so the stored sum no longer matches, while the magic at
  // byte 257 stays and the file is still taken for a tar.
  bad_checksum[0] ^= 0x20;
  std::string bad_trailer = gz;
  bad_trailer[bad_trailer.size() - 8] ^= 0x01;  // the CRC-32 of the member

  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    const char* says;
  } cases[] = {
      {"gzip tar", gz, true, ""},
      {"two gzip members", img::gzip_member(tar.substr(0, 1000)) + img::gzip_member(tar.substr(1000)), true, ""},
      {"plain tar", tar, true, ""},
      {"plain tar with record padding", tar + std::string(8192, '\0'), true, ""},
      {"gzip cut short", gz.substr(0, gz.size() - 100), false, "ends early"},
      {"gzip with a flipped byte", flipped, false, "damaged"},
      {"gzip with a wrong CRC", bad_trailer, false, "damaged"},
      {"gzip with data after the last member", gz + "trailing", false, "after gzip member 1"},
      {"gzip with a second member cut", gz + img::gzip_member(tar).substr(0, 50), false, "ends early"},
      {"tar cut inside an entry", tar.substr(0, 200000), false, "cut"},
      {"tar without end blocks", tar.substr(0, tar.size() - 1024), false, "cut"},
      {"tar with a bad header checksum", bad_checksum, false, "checksum"},
      {"tar with data after its end", tar + "x", false, "after the end"},
      {"neither", std::string(1000, 'a'), false, "neither"},
  };
  for (const Case& c : cases) {
    const auto file = dir.path() / "image";
    write(file, c.bytes);
    const Status s = verify_image_stream(file);
    EXPECT_EQ(s.ok(), c.ok) << c.name << (s.ok() ? "" : ": " + s.error());
    if (!s.ok()) {
      EXPECT_NE(s.error().find(c.says), std::string::npos) << c.name << ": " << s.error();
    }
  }
}

TEST(ImageIntegrity, TheUnpackedSizeIsBounded) {
  TempDir dir;
  const auto file = dir.path() / "image";
  write(file, img::gzip_member(std::string(4 << 20, '\0')));  // a small file that unpacks to 4 MiB
  EXPECT_TRUE(verify_image_stream(file, 8 << 20).ok());
  // The cap is 1048576 bytes. The first output buffer reaches it exactly and passes; the second
  // goes over it and ends the run.
  const Status s = verify_image_stream(file, 1 << 20);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("more than 1048576 bytes"), std::string::npos) << s.error();
}

}  // namespace
}  // namespace varnex::installer
