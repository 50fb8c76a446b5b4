/*
 * Holds named JSON objects in memory and lets pages read, change and save them by command. A page
 * call enters at handle, which checks the command and its arguments, turns the page's path into a
 * file path and takes the one shared Store for that file. Two kinds of mutex are in play: the
 * plug-in's guards the map of stores, and each Store's own guards its data_. Changes live only in
 * memory until save writes the whole object; reload drops whatever was not saved.
 */
#include "framework/plugins/store.h"

#include <fmt/format.h>

#include <set>

#include "common/fs/atomic_file.h"
#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "framework/app.h"

namespace varnex::framework {
namespace {

constexpr const char* kStoreLogTarget = "varnex_framework::plugins::store";

}  // namespace

// No other thread can know the object yet; the lock is taken because load_locked expects its
// caller to hold it, as reload does.
Store::Store(std::filesystem::path path) : path_(std::move(path)) {
  std::lock_guard lock(mutex_);
  load_locked();
}

// A file the store cannot use (unreadable, not a JSON object by the strict reader, nesting too deep included)
// is moved aside before the next save could write over what the user had.
void Store::load_locked() {
  // Each early return below leaves data_ an object, which find, erase and the listings rely on. A
  // reload after the file was deleted therefore empties the store.
  data_ = nlohmann::json::object();
  std::error_code ec;
  // symlink_status looks at a link itself, so a link whose target is gone is not mistaken for a
  // missing file and goes on to the read.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return;
  std::string text;
  std::string problem;
  if (fs::read_file(path_, text, &problem)) {
    auto parsed = json::parse_strict(text);
    if (parsed.ok() && parsed->is_object()) {
      data_ = std::move(parsed).value();
      return;
    }
    // For example, "[1,2]" parses and gives the first text, while a cut-off "{" gives the second
    // with the parser's own message.
    problem = parsed.ok() ? "not a JSON object" : "not valid JSON: " + parsed.error();
  }
  if (auto suffix = fs::set_aside(path_); suffix.ok()) {
    VLOG_WARN(kStoreLogTarget, "{} could not be loaded ({}); moved it to {}{} and starting with an empty store",
              path_.string(), problem, path_.string(), *suffix);
  } else {
    VLOG_WARN(kStoreLogTarget, "{} could not be loaded ({}) nor moved aside ({}); starting with an empty store",
              path_.string(), problem, suffix.error());
  }
}

// Returns a copy, so the caller keeps nothing that points into data_ once the lock is gone. A key
// stored as null gives a JSON null, not nullopt.
std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

Status Store::set(const std::string& key, nlohmann::json value) {
  // The store's own object is one level of nesting in the file.
  if (json::nesting_depth(value) >= json::kMaxDepth) return err("recursion limit exceeded");
  std::lock_guard lock(mutex_);
  data_[key] = std::move(value);
  return {};
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

bool Store::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return data_.erase(key) > 0;
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  data_ = nlohmann::json::object();
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

nlohmann::json Store::values() const {
  std::lock_guard lock(mutex_);
  auto out = nlohmann::json::array();
  for (const auto& v : data_) out.push_back(v);
  return out;
}

nlohmann::json Store::entries() const {
  std::lock_guard lock(mutex_);
  auto out = nlohmann::json::array();
  // Since out is an array, the braced pair is appended as one two-element array: {"a":2,"b":3}
  // gives [["a",2],["b",3]].
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back({it.key(), it.value()});
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

Status Store::save() const {
  // Nothing is thrown out of a save: a text too large to build (std::bad_alloc) is an error like any other.
  try {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      // Only the dump runs under the lock, so readers and writers do not wait for the disk. The
      // replace handler writes invalid UTF-8 as the replacement character, where the default would
      // throw.
      text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // A page keeps what it likes here, user data included: owner-only.
    auto e = fs::write_file_atomic(path_, text, {.secret = true});
    if (!e.empty()) return err(e);
    return {};
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

void Store::reload() {
  std::lock_guard lock(mutex_);
  load_locked();
}

bool StorePlugin::initialize(Application& app) {
  // A folder given to the constructor wins over the application's.
  if (data_dir_.empty()) data_dir_ = app.data_dir();
  return true;
}

std::shared_ptr<Store> StorePlugin::store(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  auto& s = stores_[path];
  // The load runs under the map's mutex, so two first requests for one path cannot make two stores
  // with differing memory.
  if (!s) s = std::make_shared<Store>(path);
  return s;
}

Result<std::filesystem::path> StorePlugin::resolve_page_path(const std::string& path) const {
  std::filesystem::path p(path);
  // An absolute path has to be refused because joining it with / would discard data_dir_. Parts
  // are compared whole: "a/.." is refused, a file named "a..b" is not.
  if (path.empty() || p.is_absolute()) return err(fmt::format("store path not allowed: {}", path));
  for (const auto& part : p)
    if (part == "..") return err(fmt::format("store path not allowed: {}", path));
  return data_dir_ / p;
}

bool StorePlugin::handle(Application& app, PluginCall& call) {
  static const std::set<std::string> known = {"load", "get_store", "set", "get", "has", "delete", "clear",
                                              "reset", "keys", "values", "entries", "length", "reload", "save"};
  const auto& c = call.command;
  // False leaves the call unanswered; past this point each branch replies and returns true.
  if (!known.count(c)) return false;
  const auto& a = call.args;
  if (!a.is_object() || !a.contains("path") || !a["path"].is_string()) {
    call.reply.error(fmt::format("invalid args `path` for command `{}`: expected a string", c));
    return true;
  }
  auto path = resolve_page_path(a["path"].get<std::string>());
  if (!path) {
    call.reply.error(path.error());
    return true;
  }
  if (c == "get_store") {
    // Looks without calling store, so that asking about a store does not load it.
    std::lock_guard lock(mutex_);
    call.reply.ok(stores_.count(*path) > 0);
    return true;
  }
  auto s = store(*path);
  // Sends the error reply itself, so a caller that gets nullopt must not reply again.
  auto key = [&]() -> std::optional<std::string> {
    if (a.contains("key") && a["key"].is_string()) return a["key"].get<std::string>();
    call.reply.error(fmt::format("invalid args `key` for command `{}`: expected a string", c));
    return std::nullopt;
  };
  if (c == "load" || c == "length") call.reply.ok(c == "load" ? nlohmann::json(nullptr) : nlohmann::json(s->length()));
  else if (c == "get") {
    if (auto k = key()) {
      auto v = s->get(*k);
      // The flag tells a stored null, [null, true], from a missing key, [null, false].
      call.reply.ok(nlohmann::json::array({v ? *v : nlohmann::json(), v.has_value()}));
    }
  } else if (c == "set") {
    if (auto k = key()) {
      // A call without a value stores null, and the key then exists.
      if (auto st = s->set(*k, a.contains("value") ? a["value"] : nlohmann::json()); st)
        call.reply.ok(nullptr);
      else
        call.reply.error(st.error());
    }
  } else if (c == "has") {
    if (auto k = key()) call.reply.ok(s->has(*k));
  } else if (c == "delete") {
    if (auto k = key()) call.reply.ok(s->remove(*k));
  } else if (c == "clear" || c == "reset") {
    // Both commands empty the memory only; the file keeps its content until a save.
    s->clear();
    call.reply.ok(nullptr);
  } else if (c == "keys") call.reply.ok(s->keys());
  else if (c == "values") call.reply.ok(s->values());
  else if (c == "entries") call.reply.ok(s->entries());
  else if (c == "reload") {
    s->reload();
    call.reply.ok(nullptr);
  } else if (c == "save") {
    auto st = s->save();
    if (st) call.reply.ok(nullptr);
    else call.reply.error(st.error());
  }
  return true;
}

}  // namespace varnex::framework
