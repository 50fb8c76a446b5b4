/*
 * Supplies the shared pieces a command row is made of: argument readers, the error texts for bad
 * calls, and the record written when a command starts. An argument reader finds its value by key
 * with find_named, converts it, and reports failure as a result rather than throwing. Window and
 * application handles use the same ArgSpec shape but come from the call itself, not from the
 * page's JSON. The entry record is built separately, from items already turned into text by
 * LogValue.
 */
#include "desktop/src/commands/command_row.h"

#include "common/text/formats.h"
#include "common/telemetry/events.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace varnex::desktop::commands {

using utils::AppHandle;

std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::OptText: return "optional text";
    case ArgKind::Bool: return "boolean";
    case ArgKind::OptBool: return "optional boolean";
    case ArgKind::OptU32: return "optional unsigned 32-bit integer";
    case ArgKind::U64: return "unsigned 64-bit integer";
    case ArgKind::F64: return "number";
    case ArgKind::TextList: return "list of texts";
    case ArgKind::ByteList: return "list of bytes";
    case ArgKind::Record: return "record";
    case ArgKind::Context: return "context";
  }
  // Reached only by a value outside the enumeration. With no default label, compilers can warn
  // when a new kind lacks a case.
  return "?";
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Serves as the reason inside invalid_args, so the page sees the command and key named in both
// parts.
std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string state_not_managed(std::string_view name, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`", name, command);
}

// Has three outcomes: an error for a call that can't be read, a null pointer for an absent key,
// and a pointer to the value, which may itself be JSON null. Keeping absence apart from failure
// lets the caller decide whether the key was required. The pointer refers into the call's
// arguments and must not outlive them.
Result<const nlohmann::json*> find_named(const CallView& call, std::string_view key) {
  const auto* object = std::get_if<nlohmann::json>(&call.arguments);
  if (!object) return err(invalid_args(key, call.command, bytes_payload(call.command, key)));
  // Checked before the lookup, because a key given twice inside still leaves a readable value that
  // would otherwise be accepted. The map itself is optional.
  if (call.faults) {
    if (auto fault = call.faults->find(key); fault != call.faults->end())
      return err(invalid_args(key, call.command, fault->second));
  }
  // JSON that is not an object, such as null or an array, counts as having no arguments, so a
  // command with only optional ones can still run.
  if (!object->is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto it = object->find(key);
  if (it == object->end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

namespace arg {

ArgSpec<std::string> text(std::string key) { return required<std::string>(std::move(key), ArgKind::Text, json::read_string); }

ArgSpec<std::optional<std::string>> opt_text(std::string key) {
  return optional<std::string>(std::move(key), ArgKind::OptText, json::read_string);
}

ArgSpec<bool> boolean(std::string key) { return required<bool>(std::move(key), ArgKind::Bool, json::read_bool); }

ArgSpec<std::optional<bool>> opt_bool(std::string key) {
  return optional<bool>(std::move(key), ArgKind::OptBool, json::read_bool);
}

ArgSpec<std::optional<std::uint32_t>> opt_u32(std::string key) {
  return optional<std::uint32_t>(std::move(key), ArgKind::OptU32, json::read_u32);
}

ArgSpec<std::uint64_t> u64(std::string key) {
  return required<std::uint64_t>(std::move(key), ArgKind::U64, json::read_u64);
}

ArgSpec<double> f64(std::string key) { return required<double>(std::move(key), ArgKind::F64, json::read_f64); }

ArgSpec<std::vector<std::string>> text_list(std::string key) {
  return required<std::vector<std::string>>(std::move(key), ArgKind::TextList,
                                            &json::Reader<std::vector<std::string>>::read);
}

ArgSpec<std::vector<std::uint8_t>> byte_list(std::string key) {
  return required<std::vector<std::uint8_t>>(std::move(key), ArgKind::ByteList,
                                             &json::Reader<std::vector<std::uint8_t>>::read);
}

// C file functions stop at the first NUL, so "a.txt\0.png" would name a.txt on disk while checks
// on the full string saw .png.
Status refuse_nul_in_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return err(std::string(kNulInPath));
  return {};
}

Result<std::string> read_path(const nlohmann::json& v) {
  auto r = json::read_string(v);
  if (!r) return r;
  if (auto clean = refuse_nul_in_path(*r); !clean) return err(clean.error());
  return r;
}

namespace {
// One bad item refuses the whole list; an empty list passes.
Result<std::vector<std::string>> read_path_list(const nlohmann::json& v) {
  auto r = json::Reader<std::vector<std::string>>::read(v);
  if (!r) return r;
  for (const auto& item : *r)
    if (auto clean = refuse_nul_in_path(item); !clean) return err(clean.error());
  return r;
}
}  // namespace

ArgSpec<std::string> path(std::string key) {
  // The two flags are secret, then path, matching the order in the catalog's CatalogArg.
  return required<std::string>(std::move(key), ArgKind::Text, read_path, false, true);
}

ArgSpec<std::optional<std::string>> opt_path(std::string key) {
  return optional<std::string>(std::move(key), ArgKind::OptText, read_path, true);
}

ArgSpec<std::vector<std::string>> path_list(std::string key) {
  return required<std::vector<std::string>>(std::move(key), ArgKind::TextList, read_path_list, false, true);
}

ArgSpec<Secret<std::string>> secret_text(std::string key) {
  // The value is wrapped as soon as it is read, so later code handles a Secret rather than a bare
  // string. Read errors pass through unchanged.
  json::ReadFn<Secret<std::string>> reader = [](const nlohmann::json& v) -> Result<Secret<std::string>> {
    auto r = json::read_string(v);
    if (!r) return err(r.error());
    return Secret<std::string>(std::move(r).value());
  };
  return required<Secret<std::string>>(std::move(key), ArgKind::Text, std::move(reader), true);
}

ArgSpec<Secret<std::vector<std::uint8_t>>> secret_bytes(std::string key) {
  using Bytes = std::vector<std::uint8_t>;
  json::ReadFn<Secret<Bytes>> reader = [](const nlohmann::json& v) -> Result<Secret<Bytes>> {
    auto r = json::read<Bytes>(v);
    if (!r) return err(r.error());
    return Secret<Bytes>(std::move(r).value());
  };
  return required<Secret<Bytes>>(std::move(key), ArgKind::ByteList, std::move(reader), true);
}

// A context argument ignores the page's JSON and cannot be missing from it; the name is only a
// label.
ArgSpec<AppHandle> app(std::string name) {
  return {ArgInfo{std::move(name), ArgKind::Context, false},
          [](const CallView& c) -> Result<AppHandle> { return c.app; }};
}

ArgSpec<CallingWindow> window(std::string name) {
  return {ArgInfo{std::move(name), ArgKind::Context, false},
          [](const CallView& c) -> Result<CallingWindow> { return c.window; }};
}

}  // namespace arg

LogValue::LogValue(const std::string& v) : text_(text::debug_text(v)) {}
// Without this overload a string literal would pick the bool constructor, since pointer to bool
// beats a conversion to std::string, and would be logged as true.
LogValue::LogValue(const char* v) : text_(text::debug_text(v)) {}
LogValue::LogValue(const std::optional<std::string>& v) : text_(text::debug_optional_text(v)) {}
LogValue::LogValue(bool v) : text_(v ? "true" : "false") {}
LogValue::LogValue(const std::optional<bool>& v) : text_(text::optional_form(v)) {}

// Each item is put in debug form before joining, so a comma within a name can be told from a
// separator. An empty list gives [].
LogValue::LogValue(const std::vector<std::string>& v) {
  std::vector<std::string> quoted;
  quoted.reserve(v.size());
  for (const auto& item : v) quoted.push_back(text::debug_text(item));
  text_ = fmt::format("[{}]", fmt::join(quoted, ", "));
}

// The items arrive as a callback so that their text is built only when an Info record will be
// written. A row with its own wording uses that text and level instead, and its items are never
// asked for.
void write_entry(const CommandRow& row, const std::function<std::vector<LogItem>()>& items) {
  if (row.entry == Entry::Neither) return;
  if (row.wording) {
    if (log::enabled(row.wording->level)) log::write(row.wording->level, row.module, __LINE__, row.wording->text);
  } else if (log::enabled(log::Level::Info)) {
    // With the single item status=true, set_setup_status gives "Command [set_setup_status] called
    // with params: status=true"; with no items the text ends at "called".
    std::string message = "Command [" + row.name + "] called";
    auto logged = items();
    if (!logged.empty()) {
      message += " with params: ";
      for (std::size_t i = 0; i < logged.size(); ++i) {
        if (i) message += ", ";
        message += logged[i].name + "=" + logged[i].value;
      }
    }
    log::write(log::Level::Info, row.module, __LINE__, message);
  }
  // Kept outside the level checks, so turning logging down does not lose the telemetry event.
  if (row.entry == Entry::RecordAndEvent) telemetry::record_ipc_command_invocation(row.name);
}

}  // namespace varnex::desktop::commands
