// A whole file's bytes read or written in one call, for tests that set up and inspect files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fs/atomic_file.h"

namespace varnex::testing_support {

// The file's bytes; "" when it is missing or cannot be read. A read that fails part way (a process's /proc file
// once the process has ended) gives "" too: a stream would throw there.
inline std::string read_text(const std::filesystem::path& path) {
  std::string text;
  if (!fs::read_file(path, text)) return {};
  return text;
}

// The file's bytes; a failed expectation of the calling test when the file cannot be read.
inline std::string expect_file_text(const std::filesystem::path& path) {
  std::string text;
  EXPECT_TRUE(fs::read_file(path, text)) << path;
  return text;
}

// Writes `bytes` as the whole file, making missing parent folders first.
inline void write_text(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace varnex::testing_support
