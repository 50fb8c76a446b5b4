#include "desktop/src/utils/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "common/fs/atomic_file.h"
#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "common/app_folders/paths.h"

namespace varnex::desktop::utils {
namespace {

constexpr std::string_view kStoreLogTarget = "varnex_desktop_lib::utils::store";

// One file's store. The lock covers the object and the save, so saves reach the file in the order the changes
// were made and a slower, older save can never land over a newer one.
struct Store {
  std::mutex mutex;
  nlohmann::json data = nlohmann::json::object();
};

// Keyed by file: every handle in the process that names a file shares its one store, so the process keeps them.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Store>> stores;
};

Registry& registry() {
  static Registry r;
  return r;
}

enum class ReadOutcome { Missing, Read, Failed };

ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return ReadOutcome::Missing;
    error = std::strerror(e);
    return ReadOutcome::Failed;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Read;
}

// A missing file gives an empty store. A file that cannot be read or is not a JSON object (the strict reader's
// verdict, so nesting too deep to write back sensibly counts) also gives an empty store, but is first renamed
// aside so the next save does not destroy what the user had.
nlohmann::json load(const std::filesystem::path& path) {
  const auto host = app_folders::host_path(path);
  std::string text;
  std::string problem;
  switch (read_whole_file(host, text, problem)) {
    case ReadOutcome::Missing:
      return nlohmann::json::object();
    case ReadOutcome::Failed:
      break;
    case ReadOutcome::Read: {
      auto parsed = json::parse_strict(text);
      if (parsed.ok() && parsed->is_object()) return std::move(parsed).value();
      problem = parsed.ok() ? "not a JSON object" : "not valid JSON: " + parsed.error();
      break;
    }
  }
  if (auto suffix = fs::set_aside(host); suffix.ok()) {
    auto aside = path;
    aside += *suffix;
    VLOG_WARN(kStoreLogTarget, "[store] {} could not be loaded ({}); moved it to {} and starting with an empty store",
              path.string(), problem, aside.string());
  } else {
    VLOG_WARN(kStoreLogTarget, "[store] {} could not be loaded ({}) nor moved aside ({}); starting with an empty store",
              path.string(), problem, suffix.error());
  }
  return nlohmann::json::object();
}

std::shared_ptr<Store> get_store(const std::filesystem::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.stores[path.string()];
  if (!slot) {
    // Loading under the registry lock keeps two first users of the same file from loading it twice. Nothing in
    // this process has written the file yet, so temporary files beside it are a killed writer's leftovers.
    slot = std::make_shared<Store>();
    fs::remove_stale_temporaries(app_folders::host_path(path));
    slot->data = load(path);
  }
  return slot;
}

// Writes the whole object; returns the error text, empty on success. Caller holds the store's lock. Nothing is
// thrown out of here: a text too large to build (std::bad_alloc) is an error like any other.
std::string save(const std::filesystem::path& path, const Store& store) {
  try {
    std::string text = store.data.dump(2);
    text.push_back('\n');
    // The settings name the user and their choices: owner-only.
    return fs::write_file_atomic(app_folders::host_path(path), text, {.secret = true});
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A value that can never be written (text that is not UTF-8) would make every later save fail, and one nested
// deeper than the reader accepts would get the whole file set aside at the next start; both are refused
// before they reach the store. The store's own object is one level of nesting.
std::string unsavable(const nlohmann::json& value) {
  try {
    if (json::nesting_depth(value) >= json::kMaxDepth) return "recursion limit exceeded";
    (void)value.dump();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

std::filesystem::path store_path() { return app_folders::path_join(app_folders::app_data_dir(), "store.json"); }

Result<std::optional<nlohmann::json>> store_get(const AppHandle&, std::string_view key) {
  auto store = get_store(store_path());
  std::lock_guard lock(store->mutex);
  auto it = store->data.find(key);
  if (it == store->data.end()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(*it);
}

Result<std::optional<std::string>> store_get_string(const AppHandle& app, std::string_view key) {
  auto value = store_get(app, key);
  if (!value) return err(value.error());
  if (!value->has_value()) return std::optional<std::string>();
  if (!(*value)->is_string()) return err(fmt::format("Value for key '{}' is not a string", key));
  return std::optional<std::string>((*value)->get<std::string>());
}

Status store_set(const AppHandle&, std::string_view key, nlohmann::json value) {
  if (auto problem = unsavable(value); !problem.empty()) return err(fmt::format("Failed to save store: {}", problem));
  const auto path = store_path();
  auto store = get_store(path);
  std::lock_guard lock(store->mutex);
  store->data[std::string(key)] = std::move(value);
  if (auto e = save(path, *store); !e.empty()) return err(fmt::format("Failed to save store: {}", e));
  return {};
}

Status store_delete(const AppHandle&, std::string_view key) {
  const auto path = store_path();
  auto store = get_store(path);
  std::lock_guard lock(store->mutex);
  store->data.erase(std::string(key));
  if (auto e = save(path, *store); !e.empty()) return err(fmt::format("Failed to save store: {}", e));
  return {};
}

Status store_clear(const AppHandle&) {
  const auto path = store_path();
  auto store = get_store(path);
  std::lock_guard lock(store->mutex);
  store->data = nlohmann::json::object();
  if (auto e = save(path, *store); !e.empty()) return err(fmt::format("Failed to save cleared store: {}", e));
  return {};
}

void reset_stores_for_testing() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.stores.clear();
}

}  // namespace varnex::desktop::utils
