// How one row of the command table is declared: the command's name, form and module, its arguments as typed
// specs decoded from the call in order, the items its entry record logs, and its handler. A row is written as
//
//   command({"search_local_files", Form::Sync, "varnex_desktop_lib::commands::search_local_files"},
//           args(arg::text("query"), arg::opt_u32("limit")),
//           logs(show<0>("query"), show<1>("limit")),
//           [](std::string query, std::optional<std::uint32_t> limit) -> Result<nlohmann::ordered_json> { ... });
//
// and the mechanism does the rest: decoding with the exact argument-error texts, the entry record and the
// `ipc_command_invocation` event once decoding succeeded, and turning the handler's result into the answer.
// Secret arguments (tokens, passphrases, file contents) decode to `Secret<T>`, which a log item can only show
// as its length.
#pragma once

#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "common/result.h"
#include "desktop/src/commands/command_call.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnex::desktop::commands {

// Sync: runs to its end inside the dispatcher on the calling thread. Async: runs as a task on the asynchronous
// task pool and is answered when the task completes.
enum class Form { Sync, Async };

// What a handler does on entry once its arguments are decoded.
enum class Entry {
  RecordAndEvent,  // the entry log record and the `ipc_command_invocation` event
  RecordOnly,      // the entry log record only
  Neither
};

enum class ArgKind { Text, OptText, Bool, OptBool, OptU32, U64, F64, TextList, ByteList, Record, Context };
std::string_view arg_kind_name(ArgKind kind);

struct ArgInfo {
  std::string key;  // the JSON key; for a context argument the name it is declared under
  ArgKind kind;
  bool secret = false;
  bool path = false;  // names a file or folder: refused when it holds a NUL byte
};

// A value that must never reach a log line in the clear: a token, a passphrase, file contents.
template <typename T>
class Secret {
 public:
  Secret() = default;
  explicit Secret(T value) : value_(std::move(value)) {}
  const T& expose() const { return value_; }
  T& expose() { return value_; }
  std::size_t size() const { return value_.size(); }

 private:
  T value_;
};

// What decoding sees of a call.
struct CallView {
  std::string_view command;
  const Payload& arguments;
  const utils::AppHandle& app;
  const CallingWindow& window;
  const ArgumentFaults* faults = nullptr;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_required_key(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);
// The reason for a context argument whose state object is not registered.
std::string state_not_managed(std::string_view name, std::string_view command);

// The value under a named argument's key: null pointer when the key is absent (or the arguments are no JSON
// object); fails with the invalid-args text for a raw-bytes payload.
Result<const nlohmann::json*> find_named(const CallView& call, std::string_view key);

template <typename T>
struct ArgSpec {
  using value_type = T;
  ArgInfo info;
  std::function<Result<T>(const CallView&)> decode;  // fails with the whole invalid-args text
};

namespace arg {

// A key that must be present; its value is read by `reader` (a null is read like any value, so it is a
// wrong type for every kind).
template <typename T>
ArgSpec<T> required(std::string key, ArgKind kind, json::ReadFn<T> reader, bool secret = false, bool path = false) {
  ArgInfo info{key, kind, secret, path};
  return {std::move(info), [key = std::move(key), reader = std::move(reader)](const CallView& c) -> Result<T> {
            auto found = find_named(c, key);
            if (!found) return err(found.error());
            if (!*found) return err(invalid_args(key, c.command, missing_required_key(c.command, key)));
            auto r = reader(**found);
            if (!r) return err(invalid_args(key, c.command, r.error()));
            return std::move(r).value();
          }};
}

// A key that may be left out or sent as null; both give an absent value.
template <typename T>
ArgSpec<std::optional<T>> optional(std::string key, ArgKind kind, json::ReadFn<T> reader, bool path = false) {
  ArgInfo info{key, kind, false, path};
  return {std::move(info),
          [key = std::move(key), reader = std::move(reader)](const CallView& c) -> Result<std::optional<T>> {
            auto found = find_named(c, key);
            if (!found) return err(found.error());
            if (!*found || (*found)->is_null()) return std::optional<T>();
            auto r = reader(**found);
            if (!r) return err(invalid_args(key, c.command, r.error()));
            return std::optional<T>(std::move(r).value());
          }};
}

ArgSpec<std::string> text(std::string key);
ArgSpec<std::optional<std::string>> opt_text(std::string key);
ArgSpec<bool> boolean(std::string key);
ArgSpec<std::optional<bool>> opt_bool(std::string key);
ArgSpec<std::optional<std::uint32_t>> opt_u32(std::string key);
ArgSpec<std::uint64_t> u64(std::string key);
ArgSpec<double> f64(std::string key);  // any JSON number
ArgSpec<std::vector<std::string>> text_list(std::string key);
ArgSpec<std::vector<std::uint8_t>> byte_list(std::string key);
// Texts that name files or folders (or a name within one). The file system ends a name at a NUL byte, so a
// path holding one would reach a shorter path than the page sent: it is refused with the reason
// kNulInPath, before any handler runs.
inline constexpr std::string_view kNulInPath = "a path must not contain a NUL character";
ArgSpec<std::string> path(std::string key);
ArgSpec<std::optional<std::string>> opt_path(std::string key);
ArgSpec<std::vector<std::string>> path_list(std::string key);
// The check itself, and a text read with it, for paths that arrive inside records.
Status refuse_nul_in_path(std::string_view text);
Result<std::string> read_path(const nlohmann::json& value);
// A token or passphrase, or file contents sent as text or as bytes.
ArgSpec<Secret<std::string>> secret_text(std::string key);
ArgSpec<Secret<std::vector<std::uint8_t>>> secret_bytes(std::string key);

// A JSON object read by its owning record's field list (a json::RecordReader, for example).
template <typename T>
ArgSpec<T> record(std::string key, json::ReadFn<T> reader) {
  return required<T>(std::move(key), ArgKind::Record, std::move(reader));
}
// A JSON array of such records.
template <typename T>
ArgSpec<std::vector<T>> record_list(std::string key, json::ReadFn<T> reader) {
  json::ReadFn<std::vector<T>> list = [reader = std::move(reader)](const nlohmann::json& v) {
    return json::read_sequence<T>(v, reader);
  };
  return required<std::vector<T>>(std::move(key), ArgKind::Record, std::move(list));
}

// Context arguments: not read from the arguments object.
ArgSpec<utils::AppHandle> app(std::string name = "app");
ArgSpec<CallingWindow> window(std::string name = "window");

// A registered state object, declared under `name` (which appears only in the error text).
template <typename T>
ArgSpec<std::shared_ptr<T>> state(std::string name) {
  ArgInfo info{name, ArgKind::Context, false};
  return {std::move(info), [name = std::move(name)](const CallView& c) -> Result<std::shared_ptr<T>> {
            auto value = c.app.state().template try_get<T>();
            if (!value) return err(invalid_args(name, c.command, state_not_managed(name, c.command)));
            return value;
          }};
}

}  // namespace arg

template <typename... Ts>
struct Args {
  std::tuple<ArgSpec<Ts>...> specs;
};

template <typename... Ts>
Args<Ts...> args(ArgSpec<Ts>... specs) {
  return {std::tuple<ArgSpec<Ts>...>(std::move(specs)...)};
}

// --- Logged items ------------------------------------------------------------------------------------------

// A value as the entry record writes it: texts in debug form, optional values as Some(…)/None, numbers and
// booleans plainly, lists of texts in list notation, and a secret as its length only ("len=12").
class LogValue {
 public:
  LogValue(const std::string& v);
  LogValue(const char* v);
  LogValue(const std::optional<std::string>& v);
  LogValue(const std::vector<std::string>& v);
  LogValue(bool v);
  LogValue(const std::optional<bool>& v);
  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>)
  LogValue(T v) : text_(std::to_string(v)) {}
  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>)
  LogValue(const std::optional<T>& v) : text_(v ? "Some(" + std::to_string(*v) + ")" : "None") {}
  template <typename T>
  LogValue(const Secret<T>& v) : text_("len=" + std::to_string(v.size())) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct LogItem {
  std::string name;
  std::string value;
};

// The debug form of argument I.
template <std::size_t I>
struct Show {
  std::string name;
  template <typename Tuple>
  LogValue value(const Tuple& a) const {
    return LogValue(std::get<I>(a));
  }
};
template <std::size_t I>
Show<I> show(std::string name) {
  return {std::move(name)};
}

// The number of items (a list) or bytes (a text, bytes or a secret) of argument I.
template <std::size_t I>
struct SizeOf {
  std::string name;
  template <typename Tuple>
  LogValue value(const Tuple& a) const {
    return LogValue(static_cast<std::uint64_t>(std::get<I>(a).size()));
  }
};
template <std::size_t I>
SizeOf<I> count_of(std::string name) {
  return {std::move(name)};
}
template <std::size_t I>
SizeOf<I> length_of(std::string name) {
  return {std::move(name)};
}

// Whether optional argument I is present.
template <std::size_t I>
struct Present {
  std::string name;
  template <typename Tuple>
  LogValue value(const Tuple& a) const {
    return LogValue(std::get<I>(a).has_value());
  }
};
template <std::size_t I>
Present<I> present(std::string name) {
  return {std::move(name)};
}

// A value derived from argument I by `fn`, for example one field of a record.
template <std::size_t I, typename F>
struct Derived {
  std::string name;
  F fn;
  template <typename Tuple>
  LogValue value(const Tuple& a) const {
    return LogValue(fn(std::get<I>(a)));
  }
};
template <std::size_t I, typename F>
Derived<I, F> derived(std::string name, F fn) {
  return {std::move(name), std::move(fn)};
}

template <typename... Items>
struct Logs {
  std::tuple<Items...> items;
};
template <typename... Items>
Logs<Items...> logs(Items... items) {
  return {std::tuple<Items...>(std::move(items)...)};
}

// --- Rows --------------------------------------------------------------------------------------------------

struct RowHead {
  std::string name;
  Form form;
  std::string module;  // log target of the handler's module, `varnex_desktop_lib::commands::…`
  Entry entry = Entry::RecordAndEvent;
};

// An entry record in a wording of the handler's own in place of "Command [x] called…".
struct EntryWording {
  log::Level level = log::Level::Info;
  std::string text;
};

struct CommandRow {
  std::string name;
  Form form;
  std::string module;
  Entry entry;
  std::vector<ArgInfo> args;         // in decoding order, context arguments included
  std::vector<std::string> logged;   // names of the logged items, in order
  std::optional<EntryWording> wording;
  // Decodes the arguments, does the entry work and runs the handler; returns the answer to send.
  std::function<Answer(const CommandRow&, const CallView&)> run;

  Answer call(const CallView& view) const { return run(*this, view); }

  // An asynchronous command that spends its time waiting on a remote server: it runs on the network pool, so a
  // flood of it never holds the command pool's threads (tasks::network_pool()).
  bool waits_on_network = false;

  CommandRow with_wording(EntryWording w) && {
    wording = std::move(w);
    return std::move(*this);
  }
  CommandRow waiting_on_network() && {
    waits_on_network = true;
    return std::move(*this);
  }
};

// The entry record and event of one row, given the logged items (computed only when the record is written).
void write_entry(const CommandRow& row, const std::function<std::vector<LogItem>()>& items);

namespace detail {

template <typename T>
bool decode_into(const ArgSpec<T>& spec, const CallView& call, std::optional<T>& slot, std::string& error) {
  auto r = spec.decode(call);
  if (!r) {
    error = r.error();
    return false;
  }
  slot.emplace(std::move(r).value());
  return true;
}

// Decodes in declaration order; the first failure ends the decoding.
template <typename... Ts, std::size_t... I>
Result<std::tuple<Ts...>> decode_all(const std::tuple<ArgSpec<Ts>...>& specs, const CallView& call,
                                     std::index_sequence<I...>) {
  std::tuple<std::optional<Ts>...> slots;
  std::string error;
  bool ok = (true && ... && decode_into(std::get<I>(specs), call, std::get<I>(slots), error));
  if (!ok) return err(std::move(error));
  return std::tuple<Ts...>(std::move(*std::get<I>(slots))...);
}

template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

template <typename R>
Answer to_answer(R&& result) {
  using Plain = std::decay_t<R>;
  static_assert(IsResult<Plain>::value, "a handler returns a Result");
  if (!result.ok()) return Answer::failure(result.error());
  if constexpr (std::is_same_v<Plain, Status>) {
    return Answer::success(nullptr);
  } else if constexpr (std::is_same_v<Plain, Result<JsonText>>) {
    return Answer::success(std::move(result).value());
  } else {
    // Records convert through their ordered form, so the page reads the members in the declared order.
    return Answer::success(nlohmann::ordered_json(std::move(result).value()));
  }
}

}  // namespace detail

template <typename... Ts, typename... Items, typename Handler>
CommandRow command(RowHead head, Args<Ts...> arguments, Logs<Items...> logged, Handler handler) {
  CommandRow row;
  row.name = std::move(head.name);
  row.form = head.form;
  row.module = std::move(head.module);
  row.entry = head.entry;
  std::apply([&](const auto&... spec) { (row.args.push_back(spec.info), ...); }, arguments.specs);
  std::apply([&](const auto&... item) { (row.logged.push_back(item.name), ...); }, logged.items);

  struct Body {
    std::tuple<ArgSpec<Ts>...> specs;
    std::tuple<Items...> items;
    Handler handler;
  };
  auto body = std::make_shared<Body>(Body{std::move(arguments.specs), std::move(logged.items), std::move(handler)});
  row.run = [body](const CommandRow& self, const CallView& call) -> Answer {
    auto decoded = detail::decode_all(body->specs, call, std::index_sequence_for<Ts...>{});
    if (!decoded) return Answer::failure(decoded.error());
    const auto& values = decoded.value();
    write_entry(self, [&] {
      return std::apply(
          [&](const auto&... item) { return std::vector<LogItem>{LogItem{item.name, item.value(values).text()}...}; },
          body->items);
    });
    return detail::to_answer(std::apply(body->handler, std::move(decoded).value()));
  };
  return row;
}

}  // namespace varnex::desktop::commands
