#include "common/process/windows_image.h"

#include "common/testing/build_paths.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace varnex::process {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(WindowsImage, OnlyAPathToAnMzFileGoesThroughTheLoader) {
  TempDir dir;
  const auto mz = dir.path() / "setup.exe";
  std::ofstream(mz) << "MZ whatever";
  const auto elf = dir.path() / "tool";
  std::ofstream(elf) << "#!/bin/sh\n";

  auto through = windows_image_launch(Command(mz.string(), {"/S"}));
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->program, kPeLoaderProgram);
  EXPECT_EQ(through->args, (std::vector<std::string>{mz.string(), "/S"}));
  EXPECT_FALSE(windows_image_launch(Command(elf.string())).has_value());
  EXPECT_FALSE(windows_image_launch(Command("setup.exe")).has_value()) << "a bare name is looked up on PATH";
  // A directory's path contains a slash too, but it is not a regular file.
  EXPECT_FALSE(windows_image_launch(Command(dir.path().string())).has_value());
}

TEST(WindowsImage, TheCarrierLayoutIsCheckedBeforeAnythingRuns) {
  // The literal is split because "\x7fE" would be read as one longer hex escape. It holds 1 + 9 =
  // 10 bytes.
  const std::string image = wrap_program("\x7f" "ELF-bytes");
  EXPECT_EQ(image.substr(0, 2), "MZ");
  EXPECT_EQ(image.size(), kCarriedProgramOffset + 10);
  auto p = carried_program(image.substr(0, 80), image.size());
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->offset, kCarriedProgramOffset);
  EXPECT_EQ(p->size, 10u);
  // One byte less leaves 9 bytes after the offset for a program of size 10.
  EXPECT_FALSE(carried_program(image.substr(0, 80), image.size() - 1).ok()) << "a cut file";
  // The head has the required 80 bytes, so it is the marker comparison that refuses it.
  EXPECT_FALSE(carried_program("MZ" + std::string(78, '\0'), 100000).ok()) << "an MZ file that carries nothing";
}

TEST(WindowsImage, AnMzFileThatCarriesNoProgramFailsAsWindowsWould) {
  TempDir dir;
  ScopedEnv path("PATH", (testing_support::binary_dir() / "standins" / "bin").string() + ":" + std::getenv("PATH"));
  const auto mz = dir.path() / "setup.exe";
  std::ofstream(mz) << "MZ" << std::string(70000, 'x');
  Command c(mz.string());
  c.stderr_mode = Stdio::Null;
  auto child = spawn(c);
  // Starting succeeds because the loader itself runs; the bad image shows up in the exit status.
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 193u) << "ERROR_BAD_EXE_FORMAT";
}

}  // namespace
}  // namespace varnex::process
