// The files the user handed to a window during its life: dropped onto its web view or chosen in a native file
// dialog. Pages name files back to the program by path; the program takes only paths the user handed over, so
// a page cannot reach any other file of the user by naming it. Needs no window, so the command table uses it.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::framework {

class ChosenPaths {
 public:
  enum class Use {
    Read,   // dropped, or chosen in an open dialog: the program may read it
    Write,  // chosen in a save dialog: the program may write it
  };

  // Records host paths (absolute; "file://" URIs as drops carry them are taken too) for the window. Relative
  // paths and texts that name no local file are ignored.
  void record(std::string_view window_label, Use use, const std::vector<std::string>& paths);
  // True when the user handed this path to the window for this use. Paths compare after "." and ".." are
  // resolved lexically, never through links.
  bool chosen(std::string_view window_label, Use use, const std::filesystem::path& path) const;
  // The window is gone: what it was handed goes with it.
  void forget_window(std::string_view window_label);

  // A drop's or dialog's entry as a normal absolute host path; empty when it names no local file.
  static std::filesystem::path normal_local_path(std::string_view entry);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::pair<Use, std::string>>, std::less<>> windows_;
};

}  // namespace varnex::framework
