// The key-value store: one JSON object per file, loaded on first use and then served from memory; saving
// writes the whole object. Pages name a store by a path relative to the plug-in's folder.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/plugin.h"

namespace varnex::framework {

class Store {
 public:
  // Loads the file; a missing, unreadable or non-object file gives an empty store without error (a file that
  // is there but unusable is first moved aside to "<name>.corrupt-<Unix seconds>").
  explicit Store(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  std::optional<nlohmann::json> get(const std::string& key) const;
  // Refuses ("recursion limit exceeded") a value nested so deep that the file holding it would no longer load:
  // the next start would set the whole file aside, every other key with it.
  Status set(const std::string& key, nlohmann::json value);
  bool has(const std::string& key) const;
  bool remove(const std::string& key);  // true when the key was there
  void clear();
  std::vector<std::string> keys() const;
  nlohmann::json values() const;   // array
  nlohmann::json entries() const;  // array of [key, value]
  std::size_t length() const;
  // Writes the whole object, creating missing parent folders. Every failure is an error value, running out of
  // memory included.
  Status save() const;
  // Reads the file again, replacing what is in memory.
  void reload();

 private:
  void load_locked();
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();
};

class StorePlugin : public Plugin {
 public:
  // Pages' stores live under `root`; empty: the application's per-user data folder.
  explicit StorePlugin(std::filesystem::path root = {}) : data_dir_(std::move(root)) {}
  std::string name() const override { return "store"; }
  bool initialize(Application& app) override;
  bool handle(Application& app, PluginCall& call) override;
  // The process's single store for an absolute path, loaded at first request.
  std::shared_ptr<Store> store(const std::filesystem::path& path);
  // A page's path: relative to the data folder, without ".." parts; anything else is refused.
  Result<std::filesystem::path> resolve_page_path(const std::string& path) const;

 private:
  std::filesystem::path data_dir_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

}  // namespace varnex::framework
