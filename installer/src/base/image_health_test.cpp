/*
 * Checks how a VM image file is judged from its size, its first bytes and the path recorded in the
 * registry. The table test hands made-up probes to classify_image, so no file is needed; the
 * ImageFiles tests put real files into a ScriptedMachine and go through find_image_file and
 * probe_image_health. Sizes are given relative to kMinImageBytes, so both sides of the limit are
 * covered. The placeholder test varies the build marker and the environment variable separately,
 * because both must agree.
 */
#include "installer/src/base/image_health.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/scoped_env.h"
#include "installer/src/base/reg.h"
#include "installer/src/base/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

namespace stdfs = std::filesystem;
namespace reg = winapi::registry;
using scripted::ScriptedMachine;
using testing_support::ScopedEnv;

// The explicit length 4 keeps the final NUL, which a plain C string conversion would drop. 4 + 508
// gives 512 bytes, the same length as tar_header.
std::string gzip_header() { return std::string("\x1F\x8B\x08\x00", 4) + std::string(508, '\0'); }
std::string tar_header(std::string_view magic) {
  std::string h(512, '\0');
  // A tar header holds its magic at offset 257. Replacing exactly magic.size() bytes keeps the
  // header at 512.
  h.replace(257, magic.size(), magic);
  return h;
}

TEST(ImageClassification, ContentFirstThenTheRegistryRecord) {
  using F = ImageFormat;
  using S = ImageHealthStatus;
  const std::string path = "C:\\ProgramData\\Varnex\\Desktop\\shared\\varnex-vm.wsl.gz";
  const std::optional<std::string> named = path;
  // The rows also fix the order of the checks. A gzip header one byte under the limit gives
  // Unknown and TooSmall, so size is judged before content, and the last row reports Empty
  // although the record is missing too, so a bad file outranks a bad record.
  const struct {
    std::string what;
    std::optional<std::string> registry;
    ImageProbe probe;
    bool placeholder_allowed;
    F format;
    S status;
  } cases[] = {
      {"no file", named, {"", 0, false}, true, F::Missing, S::Missing},
      {"empty", named, {"", 0, true}, true, F::Empty, S::Empty},
      {"gzip one byte short", named, {gzip_header(), kMinImageBytes - 1, true}, true, F::Unknown, S::TooSmall},
      {"gzip", named, {gzip_header(), kMinImageBytes, true}, false, F::GzipTar, S::Healthy},
      {"posix tar", named, {tar_header(std::string("ustar\0", 6)), kMinImageBytes, true}, false, F::Tar, S::Healthy},
      {"gnu tar", named, {tar_header("ustar "), kMinImageBytes, true}, false, F::Tar, S::Healthy},
      {"short header", named, {"\x1F", kMinImageBytes, true}, false, F::Unknown, S::InvalidFormat},
      {"unreadable", named, {"", kMinImageBytes * 4, true}, false, F::Unknown, S::InvalidFormat},
      {"placeholder", named, {"varnex-vm.wsl", 13, true}, true, F::DevPlaceholder, S::HealthyDevPlaceholder},
      {"refused placeholder", named, {"varnex-vm.wsl", 13, true}, false, F::Unknown, S::TooSmall},
      {"no record", std::nullopt, {gzip_header(), kMinImageBytes, true}, false, F::GzipTar, S::RegistryPathMissing},
      {"blank record", "   ", {gzip_header(), kMinImageBytes, true}, false, F::GzipTar, S::RegistryPathMissing},
      {"record elsewhere", "D:\\elsewhere\\varnex-vm.wsl.gz", {gzip_header(), kMinImageBytes, true}, false,
       F::GzipTar, S::RegistryPathNotCanonical},
      {"record in other form", "\"c:/PROGRAMDATA/varnex/desktop/SHARED/Varnex-VM.wsl.gz/\"",
       {gzip_header(), kMinImageBytes, true}, false, F::GzipTar, S::Healthy},
      {"failing file, any record", std::nullopt, {"", 0, true}, false, F::Empty, S::Empty},
  };
  for (const auto& c : cases) {
    const ImageHealth h = classify_image(c.registry, path, c.probe, c.placeholder_allowed);
    EXPECT_EQ(h.format, c.format) << c.what;
    EXPECT_EQ(h.status, c.status) << c.what;
    // payload_healthy speaks of the file alone: a missing or differing record changes the status
    // but leaves the payload healthy.
    EXPECT_EQ(h.payload_healthy, c.status == S::Healthy || c.status == S::HealthyDevPlaceholder ||
                                     c.status == S::RegistryPathMissing || c.status == S::RegistryPathNotCanonical)
        << c.what;
    EXPECT_EQ(h.file_exists, c.probe.exists) << c.what;
    // A missing file has no size at all, while an empty one has size 0.
    EXPECT_EQ(h.size_bytes, c.probe.exists ? std::optional<std::uint64_t>(c.probe.size) : std::nullopt) << c.what;
    // The record comes back exactly as read, with its quotes, blanks and letter case, even where
    // the comparison ignored them.
    EXPECT_EQ(h.registry_path, c.registry) << c.what;
  }
  // The downloader's call: no record and no path.
  const ImageHealth fresh = classify_image(std::nullopt, "", {gzip_header(), kMinImageBytes, true}, false);
  EXPECT_EQ(fresh.status, S::RegistryPathMissing);
  // Without a record the status cannot be Healthy, so a caller in this position has to look at
  // payload_healthy.
  EXPECT_TRUE(fresh.payload_healthy);
  EXPECT_FALSE(fresh.registry_path_canonical);
  EXPECT_EQ(image_health_status_log_name(S::RegistryPathNotCanonical), "RegistryPathNotCanonical");
  EXPECT_EQ(image_format_log_name(F::GzipTar), "GzipTar");
  // Two blank texts do not count as the same path, so a blank record cannot match a blank path.
  EXPECT_FALSE(paths_equal("  ", "  "));
}

TEST(ImagePlaceholder, OnlyATestBuildMayAllowIt) {
  {
    // The variable holds an accepted value throughout this block, so the marker alone decides the
    // results.
    ScopedEnv allow(std::string(kAllowPlaceholderVariable), "1");
    EXPECT_FALSE(allow_test_image_placeholder_for(""));
    // A marker made up only of separators and white space counts as not set.
    EXPECT_FALSE(allow_test_image_placeholder_for(" | |\n"));
    EXPECT_TRUE(allow_test_image_placeholder_for("e2e"));
    // This build carries no marker unless one was configured.
    EXPECT_EQ(allow_test_image_placeholder(), test_build_marker_set(test_build_marker()));
  }
  // Here the marker is fixed and the value varies. " yes " passes and "Yes" does not: surrounding
  // blanks are ignored, letter case is not.
  const struct {
    std::optional<std::string> value;
    bool allowed;
  } cases[] = {{"1", true}, {" yes ", true}, {"true", true}, {"TRUE", false}, {"Yes", false}, {"0", false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    ScopedEnv allow(std::string(kAllowPlaceholderVariable), c.value);
    EXPECT_EQ(allow_test_image_placeholder_for("e2e"), c.allowed) << c.value.value_or("(unset)");
  }
}

struct ImageFiles : ::testing::Test {
  ScriptedMachine m;
  const std::string dir = "C:\\ProgramData\\Varnex\\Desktop\\shared";
  // A sparse file: the size is real, the disk holds only the header.
  stdfs::path image(std::string_view name, std::uint64_t size, const std::string& header) {
    // The header is written first; resize_file then extends the file with zeros up to the wanted
    // size. A size below 512 would cut into the header.
    const stdfs::path p = m.write_file(dir + "\\" + std::string(name), header);
    stdfs::resize_file(p, size);
    return p;
  }
};

TEST_F(ImageFiles, AFullSizeGzipImageNamedInAnyFormIsHealthyAndOneByteLessIsTooSmall) {
  EXPECT_EQ(image_dir(), dir);
  const stdfs::path p = image("varnex-vm.wsl.gz", kMinImageBytes, gzip_header());
  // The record differs from the canonical path in quotes, separators, letter case and a trailing
  // backslash inside the closing quote, and must still match.
  ASSERT_TRUE(write_desktop_value(kWslImagePathValue, "\"c:/programdata/VARNEX/Desktop/shared/varnex-vm.wsl.gz\\\"").ok());
  ImageHealth h = probe_image_health();
  EXPECT_EQ(h.status, ImageHealthStatus::Healthy);
  EXPECT_EQ(h.format, ImageFormat::GzipTar);
  EXPECT_EQ(h.canonical_path, dir + "\\varnex-vm.wsl.gz");
  EXPECT_TRUE(h.registry_path_canonical);
  EXPECT_EQ(h.size_bytes, kMinImageBytes);

  // Shrinking by one byte leaves the gzip header in place, so only the size can cause the new
  // result.
  stdfs::resize_file(p, kMinImageBytes - 1);
  h = probe_image_health();
  EXPECT_EQ(h.status, ImageHealthStatus::TooSmall);
  EXPECT_EQ(h.format, ImageFormat::Unknown);
  EXPECT_FALSE(h.payload_healthy);
}

TEST_F(ImageFiles, TheCompressedImageIsPreferredAndFoldersDoNotCount) {
  // With no image present the compressed name is still returned, so callers get a path to report
  // or to write to.
  EXPECT_EQ(find_image_file(), dir + "\\varnex-vm.wsl.gz");
  // A folder now occupies the preferred name; a plain existence check would stop at it and never
  // reach the tar file.
  m.make_dir(dir + "\\varnex-vm.wsl.gz");
  image("varnex-vm.wsl", kMinImageBytes, tar_header("ustar "));
  EXPECT_EQ(find_image_file(), dir + "\\varnex-vm.wsl");
  const ImageHealth h = probe_image_health();
  EXPECT_EQ(h.format, ImageFormat::Tar);
  // This test writes no registry value, hence the status although the tar image itself is
  // recognised.
  EXPECT_EQ(h.status, ImageHealthStatus::RegistryPathMissing);
  // The folder has to go before a file can take its name. Afterwards both images exist, so the
  // last check shows the preference.
  stdfs::remove(m.host(dir + "\\varnex-vm.wsl.gz"));
  image("varnex-vm.wsl.gz", kMinImageBytes, gzip_header());
  EXPECT_EQ(find_image_file(), dir + "\\varnex-vm.wsl.gz");
}

}  // namespace
}  // namespace varnex::installer
