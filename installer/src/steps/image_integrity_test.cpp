#include "installer/src/steps/image_integrity.h"

#include "common/testing/temp_dir.h"
#include "installer/src/steps/testing/image_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string_view>
#include <vector>

namespace varnex::installer {
namespace {

using testing_support::TempDir;
namespace img = installer::testing;

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The check's verdict on `bytes` fed in the odd-sized pieces a transfer gives.
Status verdict_in_pieces(std::string_view bytes) {
  ImageStreamCheck check;
  Status s;
  for (std::size_t at = 0; s.ok() && at < bytes.size(); at += 65537) s = check.feed(bytes.substr(at, 65537));
  return s.ok() ? check.finish() : s;
}

// An image and the verdict it must get; `says` is part of the refusal's text.
struct Verdict {
  const char* name;
  std::string bytes;
  bool ok;
  const char* says = "";
};

// Each image gets its verdict from a file in `dir` and, fed in a transfer's pieces, the same one.
void expect_verdicts(const std::filesystem::path& dir, const std::vector<Verdict>& cases) {
  for (const Verdict& c : cases) {
    const auto file = dir / "image";
    write(file, c.bytes);
    const Status whole = verify_image_stream(file);
    EXPECT_EQ(whole.ok(), c.ok) << c.name << (whole.ok() ? "" : ": " + whole.error());
    if (!whole.ok()) EXPECT_NE(whole.error().find(c.says), std::string::npos) << c.name << ": " << whole.error();
    const Status s = verdict_in_pieces(c.bytes);
    EXPECT_EQ(s.ok(), c.ok) << c.name << " in pieces" << (s.ok() ? "" : ": " + s.error());
  }
}

TEST(ImageIntegrity, AFullReadTellsWholeArchivesFromCutOrStitchedOnes) {
  TempDir dir;
  const std::string tar = img::tar_of(7, 300000);
  const std::string gz = img::gzip_member(tar);
  std::string flipped = gz;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string bad_checksum = tar;
  bad_checksum[0] ^= 0x20;
  std::string bad_trailer = gz;
  bad_trailer[bad_trailer.size() - 8] ^= 0x01;  // the CRC-32 of the member
  // A header with the optional fields gzip writes: a file name and the header's own CRC-16.
  std::string named = gz.substr(0, 10) + std::string("varnex-vm.tar", 14);
  named[3] = 0x08 | 0x02;
  const auto header_crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(named.data()), named.size()));
  named += static_cast<char>(header_crc & 0xff);
  named += static_cast<char>((header_crc >> 8) & 0xff);
  std::string bad_header_crc = named + gz.substr(10);
  bad_header_crc[named.size() - 1] ^= 0x01;
  named += gz.substr(10);

  expect_verdicts(dir.path(), {
      {"gzip tar", gz, true, ""},
      {"gzip tar with a name and a header CRC", named, true, ""},
      {"gzip tar with a wrong header CRC", bad_header_crc, false, "damaged"},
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
      // The tar inside the gzip stream is walked as a plain one is.
      {"gzip of bytes that are no tar", img::gzip_member(img::filler(3, 300000)), false, "tar header at byte 0"},
      {"gzip tar with a bad header checksum", img::gzip_member(bad_checksum), false, "checksum"},
      {"members cut at a member boundary", img::gzip_member(tar.substr(0, 1000)) + img::gzip_member(tar.substr(1000, 150000)),
       false, "cut"},
      {"gzip tar without its end blocks", img::gzip_member(tar.substr(0, tar.size() - 1024)), false, "cut"},
      {"gzip tar with data after its end", img::gzip_member(tar + "x"), false, "after the end"},
      // Zero padding after the last member is accepted (as gzip and tar accept it); nothing else is.
      {"gzip with zero padding", gz + std::string(10000, '\0'), true, ""},
      {"two members with zero padding", img::gzip_member(tar.substr(0, 1000)) + img::gzip_member(tar.substr(1000)) +
       std::string(1, '\0'), true, ""},
      {"gzip with zero padding then data", gz + std::string(512, '\0') + "x", false, "after gzip member 1"},
      {"gzip with a lone magic byte after it", gz + "\x1f", false, "after gzip member 1"},
  });
}

// Fed in pieces of any size (a gzip magic or a tar header split between two), the check says what it says of
// the whole file.
TEST(ImageIntegrity, PiecesOfAnySizeGiveTheVerdictOfTheWhole) {
  const std::string tar = img::tar_of(9, 70000);
  std::string cut = img::gzip_member(tar.substr(0, 700)) + img::gzip_member(tar.substr(700));
  cut.resize(cut.size() - 3);
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"members and padding", img::gzip_member(tar.substr(0, 700)) + img::gzip_member(tar.substr(700, 40000)) +
                                  img::gzip_member(tar.substr(40700)) + std::string(3, '\0'), true},
      {"plain tar", tar, true},
      {"cut member", cut, false},
      {"member then junk", img::gzip_member(tar) + std::string("\x1f\x8c", 2), false},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {1, 2, 7, 511, 513, 4096, 1 << 20}) {
      ImageStreamCheck check;
      Status s;
      for (std::size_t at = 0; s.ok() && at < c.bytes.size(); at += piece)
        s = check.feed(std::string_view(c.bytes).substr(at, piece));
      if (s.ok()) s = check.finish();
      EXPECT_EQ(s.ok(), c.ok) << c.name << " in pieces of " << piece << (s.ok() ? "" : ": " + s.error());
      EXPECT_EQ(check.finish().ok(), s.ok()) << "the verdict stays";
    }
  }
}

TEST(ImageIntegrity, TheUnpackedSizeIsBounded) {
  TempDir dir;
  const auto file = dir.path() / "image";
  write(file, img::gzip_member(std::string(4 << 20, '\0')));  // a small file that unpacks to 4 MiB
  EXPECT_TRUE(verify_image_stream(file, {.max_expanded = 8 << 20}).ok());
  const Status s = verify_image_stream(file, {.max_expanded = 1 << 20});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("more than 1048576 bytes"), std::string::npos) << s.error();
}

// A bomb is refused by its packing ratio long before any absolute bound: the check stops within the first
// megabytes instead of unpacking gigabytes.
TEST(ImageIntegrity, AStreamThatPacksLikeABombIsRefusedEarly) {
  const std::string bomb = img::gzip_of_zeros(2ULL << 30);  // a few MiB that unpack to 2 GiB
  ImageStreamCheck check;
  Status s;
  std::uint64_t fed = 0;
  for (std::size_t at = 0; s.ok() && at < bomb.size(); at += 65536) {
    s = check.feed(std::string_view(bomb).substr(at, 65536));
    fed = at + 65536;
  }
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("unpacks to more than 64 times its packed size"), std::string::npos) << s.error();
  EXPECT_LT(fed, bomb.size() / 4) << "refused as soon as the ratio was crossed";
  EXPECT_LT(check.fed(), bomb.size() / 4);

  // An image that packs like a root file system passes with the same defaults.
  const std::string tar = img::tar_of(4, 3 << 20);
  EXPECT_TRUE(ImageStreamCheck().feed(img::gzip_member(tar)).ok());
}

// An image of many megabytes is checked on several threads, segment by segment; the verdict is the one of a
// check in order, whatever the packer did and wherever the damage is.
TEST(ImageIntegrity, ALargeImageGetsTheVerdictOfACheckInOrder) {
  TempDir dir;
  const std::string tar =
      img::tar_of_files({img::rootfs_like(31, 5 << 20), img::filler(32, 2 << 20), img::rootfs_like(33, 4 << 20),
                         std::string(3 << 20, '\0'), img::rootfs_like(34, 2 << 20)});
  const std::string gz = img::gzip_member_with(tar, 6, Z_DEFAULT_STRATEGY);
  ASSERT_GT(gz.size(), 4u << 20) << "the image spans several segments";
  const auto with = [&](std::size_t at, char x) {
    std::string s = gz;
    s[at] ^= x;
    return s;
  };
  // A header deep in the archive: the fourth file's, after three files' contents.
  std::string bad_header = tar;
  bad_header[((5 << 20) + 512) + ((2 << 20) + 512) + ((4 << 20) + 512) + 100] ^= 0x01;

  expect_verdicts(dir.path(), {
      {"level 6", gz, true, ""},
      {"level 1", img::gzip_member_with(tar, 1, Z_DEFAULT_STRATEGY), true, ""},
      {"level 9", img::gzip_member_with(tar, 9, Z_DEFAULT_STRATEGY), true, ""},
      {"fixed codes only", img::gzip_member_with(tar, 6, Z_FIXED), true, ""},
      {"full flushes", img::gzip_member_with(tar, 6, Z_DEFAULT_STRATEGY, 1 << 20), true, ""},
      {"the archive's end in a second member",
       img::gzip_member_with(tar.substr(0, tar.size() - 3000), 6, Z_DEFAULT_STRATEGY) +
           img::gzip_member(tar.substr(tar.size() - 3000)),
       true, ""},
      {"a byte flipped late", with(gz.size() * 4 / 5, 0x10), false, ""},
      {"a byte flipped early", with(gz.size() / 5, 0x01), false, ""},
      {"cut late", gz.substr(0, gz.size() * 7 / 10), false, "ends early"},
      {"wrong CRC", with(gz.size() - 8, 0x01), false, "damaged"},
      {"wrong length", with(gz.size() - 4, 0x01), false, "damaged"},
      {"a bad header deep inside", img::gzip_member_with(bad_header, 6, Z_DEFAULT_STRATEGY), false, "checksum"},
      {"no end blocks", img::gzip_member_with(tar.substr(0, tar.size() - 1024), 6, Z_DEFAULT_STRATEGY), false, "cut"},
      {"data after it", gz + "trailing", false, "after gzip member 1"},
  });
}

// The packed bytes are kept in a ring of a few dozen megabytes while segments are decoded from them. An image
// packed to more than that goes round it, and one long block (nothing before its end can be let go) makes it
// grow; either way, the verdict of a check in order, from a file and in pieces.
TEST(ImageIntegrity, AnImageLongerThanTheBytesKeptGetsTheVerdictOfACheckInOrder) {
  TempDir dir;
  // Mostly noise, which packs to about its own size, with stretches that pack well between.
  const std::string tar = img::tar_of_files({img::filler(41, 36 << 20), img::rootfs_like(42, 3 << 20),
                                             img::filler(43, 36 << 20), img::rootfs_like(44, 2 << 20)});
  const std::string gz = img::gzip_member_with(tar, 1, Z_DEFAULT_STRATEGY);
  const std::string one_block = img::gzip_member_one_fixed_block(tar);
  ASSERT_GT(gz.size(), 72u << 20) << "the image is longer than the bytes kept";
  const auto with = [](std::string s, std::size_t at, char x) {
    s[at] ^= x;
    return s;
  };
  expect_verdicts(dir.path(), {
      {"gone round", gz, true},
      {"gone round, a byte flipped near the end", with(gz, gz.size() - (1 << 20), 0x04), false},
      {"one block longer than the bytes kept", one_block, true},
      {"one long block, a byte flipped near the end", with(one_block, one_block.size() - (1 << 20), 0x04), false},
  });
}

// Where the process cannot take the ring the packed bytes are kept in (here: no file descriptor left for its
// memory), the first member is checked in order through inflate, with the same verdicts.
TEST(ImageIntegrity, WithoutMemoryForTheBytesKeptTheImageIsCheckedInOrder) {
  const std::string tar = img::tar_of_files({img::rootfs_like(51, 3 << 20), img::filler(52, 1 << 20)});
  const std::string gz = img::gzip_member_with(tar, 6, Z_DEFAULT_STRATEGY);
  std::string damaged = gz;
  damaged[gz.size() / 2] ^= 0x10;
  for (const auto& [name, bytes, ok] : {std::tuple{"whole", gz, true}, std::tuple{"damaged", damaged, false}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit none{0, 0};
      ::setrlimit(RLIMIT_NOFILE, &none);
      ::_exit(verdict_in_pieces(bytes).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), ok ? 0 : 1) << name;
  }
}

}  // namespace
}  // namespace varnex::installer
