// Test helpers for the data-folder units: a scoped environment variable and a temporary folder.
#pragma once

#include <unistd.h>

#include "common/testing/scoped_env.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace varnex::desktop::utils::testing {

using ScopedEnv = varnex::testing_support::ScopedEnv;

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("varnex-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varnex::desktop::utils::testing
