/*
 * Turns the engine's JSON answers into typed records in which a member that is missing or has
 * another type reads as absent instead of failing the answer. One set of readers works on a parsed
 * document, the other walks the text of container lists and inspections with a cursor and builds
 * no document. When the cursor's way fails at any point, the same text is parsed strictly and the
 * document's reader supplies the result or the error. Both sets must therefore treat each member
 * alike. Results keep their source in `raw`.
 */
#include "common/docker/engine_models.h"

#include "common/docker/engine_errors.h"
#include "common/json/strict_json.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace varnex::docker {
namespace {

using nlohmann::json;

// Returns null both for a missing member and for a `j` that is not an object, so the readers below
// can be applied to any value without checking it first. The pointer refers into `j` and is valid
// only while `j` is neither changed nor moved.
const json* member(const json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> boolean(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// A number the engine wrote as a whole number that a signed 64-bit value holds; anything else counts as absent.
std::optional<std::int64_t> integer_of(std::optional<std::int64_t> i, std::optional<std::uint64_t> u) {
  if (i) return i;
  // The largest value kept is 9223372036854775807. One more still fits the unsigned type but would
  // turn negative in the cast, so it counts as absent.
  if (u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<std::int64_t> integer(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m) return std::nullopt;
  // Unsigned first: the library counts an unsigned number as an integer too and would wrap one past the range.
  if (m->is_number_unsigned()) return integer_of(std::nullopt, m->get<std::uint64_t>());
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::vector<std::string>> texts(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Elements that are not strings are dropped and the rest keep their order. An array without any
  // string gives an empty list, which differs from the absent one given for a member that is no
  // array.
  for (const auto& v : *m)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<std::map<std::string, std::string>> text_map(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m || !m->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// The guard of the document readers: only the outermost value must have the right type, while
// wrong types further inside merely read as absent.
Status must_be_object(const json& j) {
  if (j.is_object()) return {};
  return err(json_error(varnex::json::invalid_type(j, "a map")));
}

std::optional<Health> read_health(const json& j) {
  const json* h = member(j, "Health");
  if (!h || !h->is_object()) return std::nullopt;
  Health out{text(*h, "Status"), integer(*h, "FailingStreak"), std::nullopt};
  if (const json* log = member(*h, "Log"); log && log->is_array()) {
    out.log.emplace();
    // An entry that is not an object still adds a result, with both members absent, so the log
    // keeps its length. The reader from the text does the same.
    for (const auto& entry : *log) out.log->push_back({integer(entry, "ExitCode"), text(entry, "Output")});
  }
  return out;
}

// --- The same members read from the text -------------------------------------------------------------------
// Each `take_` reads the value at the cursor into its member when it has the member's type and passes over it
// otherwise, as the readers above count a member of another type as absent.

using varnex::json::TextCursor;
using Kind = TextCursor::Kind;

// Whether a member's key is `name`: its length known here, the bytes are compared without a call.
template <std::size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  // N counts the literal's terminating NUL. "Pid" is an array of 4, so a key must have 3 bytes,
  // and the size test keeps memcmp from reading past a shorter key.
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// False from a `take_` function means that the cursor could not read on and the whole attempt is
// given up. A value of the wrong type is no failure: skip() moves past it, and its result is
// returned.
bool take_text(TextCursor& c, std::optional<std::string>& out) {
  if (c.peek() != Kind::String) return c.skip();
  return c.string(out.emplace());
}

bool take_boolean(TextCursor& c, std::optional<bool>& out) {
  if (const Kind k = c.peek(); k != Kind::True && k != Kind::False) return c.skip();
  return c.boolean(out.emplace());
}

bool take_integer(TextCursor& c, std::optional<std::int64_t>& out) {
  if (c.peek() != Kind::Number) return c.skip();
  varnex::json::Number n;
  if (!c.number(n)) return false;
  // Signed and unsigned numbers go through the same range check as in integer(). A number of any
  // other kind, such as 1.5, leaves the member absent.
  if (n.kind == varnex::json::Number::Kind::Signed) out = integer_of(n.i, std::nullopt);
  else if (n.kind == varnex::json::Number::Kind::Unsigned) out = integer_of(std::nullopt, n.u);
  else out.reset();
  return true;
}

bool take_texts(TextCursor& c, std::optional<std::vector<std::string>>& out) {
  if (c.peek() != Kind::Array) return c.skip();
  // Made present before the elements are read, so an empty array gives an empty list and not an
  // absent one.
  auto& list = out.emplace();
  return c.array([&] {
    if (c.peek() != Kind::String) return c.skip();
    return c.string(list.emplace_back());
  });
}

bool take_text_map(TextCursor& c, std::optional<std::map<std::string, std::string>>& out) {
  if (c.peek() != Kind::Object) return c.skip();
  auto& map = out.emplace();
  return c.object([&](std::string_view key) {
    if (c.peek() != Kind::String) return c.skip();
    // The key is copied into a string of its own because the map must own it, and the value is
    // then read straight into the map's entry.
    return c.string(map[std::string(key)]);
  });
}

// An object's members, each given to `member(key)` to read or pass over; a value that is not an object is passed
// over whole (it has none of the members).
template <typename F>
bool take_object(TextCursor& c, F&& member) {
  if (c.peek() != Kind::Object) return c.skip();
  return c.object(member);
}

// An array's elements, each read by `element(vector's new last entry)` into `out` (made present); a value that is
// not an array is passed over and leaves `out` absent.
template <typename T, typename F>
bool take_array(TextCursor& c, std::optional<std::vector<T>>& out, F&& element) {
  if (c.peek() != Kind::Array) return c.skip();
  auto& items = out.emplace();
  return c.array([&] { return element(items.emplace_back()); });
}

// Must cover the same members as the State part of read_container_inspect(), including the nested
// health report, or the two ways would give different results for one answer.
bool take_state(TextCursor& c, std::optional<ContainerState>& out) {
  if (c.peek() != Kind::Object) return c.skip();
  ContainerState& st = out.emplace();
  return c.object([&](std::string_view key) {
    if (is(key, "Status")) return take_text(c, st.status);
    if (is(key, "Running")) return take_boolean(c, st.running);
    if (is(key, "Paused")) return take_boolean(c, st.paused);
    if (is(key, "Restarting")) return take_boolean(c, st.restarting);
    if (is(key, "OOMKilled")) return take_boolean(c, st.oom_killed);
    if (is(key, "Dead")) return take_boolean(c, st.dead);
    if (is(key, "Pid")) return take_integer(c, st.pid);
    if (is(key, "ExitCode")) return take_integer(c, st.exit_code);
    if (is(key, "Error")) return take_text(c, st.error);
    if (is(key, "StartedAt")) return take_text(c, st.started_at);
    if (is(key, "FinishedAt")) return take_text(c, st.finished_at);
    if (is(key, "Health")) {
      if (c.peek() != Kind::Object) return c.skip();
      // Emplaced only after the type check, so a Health of null leaves the member absent, as
      // read_health() does.
      Health& h = st.health.emplace();
      return c.object([&](std::string_view hk) {
        if (is(hk, "Status")) return take_text(c, h.status);
        if (is(hk, "FailingStreak")) return take_integer(c, h.failing_streak);
        if (is(hk, "Log")) {
          return take_array(c, h.log, [&](HealthCheckResult& entry) {
            return take_object(c, [&](std::string_view ek) {
              if (is(ek, "ExitCode")) return take_integer(c, entry.exit_code);
              if (is(ek, "Output")) return take_text(c, entry.output);
              return c.skip();
            });
          });
        }
        return c.skip();
      });
    }
    // Unknown members have to be skipped explicitly. The cursor must stand behind the value before
    // the next key can be read.
    return c.skip();
  });
}

// Reads only the members that ContainerInspect holds and passes over the rest of what is a large
// answer. The caller has already checked that the value is an object.
bool take_inspect(TextCursor& c, ContainerInspect& out) {
  return c.object([&](std::string_view key) {
    if (is(key, "Id")) return take_text(c, out.id);
    if (is(key, "Name")) return take_text(c, out.name);
    if (is(key, "Image")) return take_text(c, out.image);
    if (is(key, "RestartCount")) return take_integer(c, out.restart_count);
    if (is(key, "State")) return take_state(c, out.state);
    if (is(key, "HostConfig")) {
      return take_object(c, [&](std::string_view k) {
        return is(k, "NetworkMode") ? take_text(c, out.network_mode) : c.skip();
      });
    }
    if (is(key, "Config")) {
      return take_object(c, [&](std::string_view k) { return is(k, "Tty") ? take_boolean(c, out.tty) : c.skip(); });
    }
    if (is(key, "Mounts")) {
      return take_array(c, out.mounts, [&](MountPoint& m) {
        return take_object(c, [&](std::string_view k) {
          if (is(k, "Source")) return take_text(c, m.source);
          if (is(k, "Destination")) return take_text(c, m.destination);
          return c.skip();
        });
      });
    }
    return c.skip();
  });
}

bool take_port(TextCursor& c, Port& port) {
  return take_object(c, [&](std::string_view k) {
    if (is(k, "IP")) return take_text(c, port.ip);
    if (is(k, "Type")) return take_text(c, port.type);
    if (!is(k, "PrivatePort") && !is(k, "PublicPort")) return c.skip();
    // Both port numbers pass through a 64-bit optional, because take_integer() fills that type and
    // the port's fields are narrower.
    std::optional<std::int64_t> n;
    if (!take_integer(c, n)) return false;
    // A private port that is not a whole number becomes 0, since that field cannot be absent,
    // while a public port stays absent. For {"PrivatePort": 9090, "Type": "tcp"} the result is
    // 9090 and no public port.
    if (is(k, "PrivatePort")) port.private_port = static_cast<std::uint16_t>(n.value_or(0));
    else if (n) port.public_port = static_cast<std::uint16_t>(*n);
    return true;
  });
}

bool take_summary(TextCursor& c, ContainerSummary& out) {
  return c.object([&](std::string_view key) {
    if (is(key, "Id")) return take_text(c, out.id);
    if (is(key, "Names")) return take_texts(c, out.names);
    if (is(key, "Image")) return take_text(c, out.image);
    if (is(key, "State")) return take_text(c, out.state);
    if (is(key, "Status")) return take_text(c, out.status);
    if (is(key, "Created")) return take_integer(c, out.created);
    if (is(key, "Labels")) return take_text_map(c, out.labels);
    if (is(key, "Ports")) {
      return take_array(c, out.ports, [&](Port& port) { return take_port(c, port); });
    }
    return c.skip();
  });
}

// The answer read as a whole document, for a text the readers from the text did not take: its error, or what the
// reader of the document makes of it.
template <typename T>
Result<T> read_document(std::string_view text, Result<T> (*read)(json)) {
  // The strict parse reports text that is not valid JSON. Valid text that the cursor gave up on,
  // such as an object where a list belongs, gets its error from `read`.
  auto parsed = varnex::json::parse_strict(text);
  if (!parsed) return err(json_error(parsed.error()));
  return read(std::move(parsed).value());
}

}  // namespace

Result<EngineVersion> read_engine_version(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  EngineVersion out{text(j, "Version"), text(j, "ApiVersion"), text(j, "MinAPIVersion"), text(j, "Os"), text(j, "Arch"),
                    {}};
  // Moved last, because the readers above still look into `j`. The same order holds in the other
  // document readers.
  out.raw = std::move(j);
  return out;
}

Result<std::vector<ContainerSummary>> read_container_list(json j) {
  if (!j.is_array()) return err(json_error(varnex::json::invalid_type(j, "a sequence")));
  std::vector<ContainerSummary> out;
  out.reserve(j.size());
  for (auto& c : j) {
    // A single element that is not an object refuses the whole list, and the summaries read so far
    // are dropped.
    if (auto s = must_be_object(c); !s) return err(s.error());
    // The values must follow the order in which ContainerSummary declares its fields. The nullopt
    // holds the place of the ports, which are filled in below.
    ContainerSummary summary{text(c, "Id"),     texts(c, "Names"),     text(c, "Image"), text(c, "State"),
                             text(c, "Status"), integer(c, "Created"), std::nullopt,     text_map(c, "Labels"),
                             {}};
    if (const json* ports = member(c, "Ports"); ports && ports->is_array()) {
      summary.ports.emplace();
      for (const auto& p : *ports) {
        Port port;
        port.ip = text(p, "IP");
        port.private_port = static_cast<std::uint16_t>(integer(p, "PrivatePort").value_or(0));
        if (auto pub = integer(p, "PublicPort")) port.public_port = static_cast<std::uint16_t>(*pub);
        port.type = text(p, "Type");
        summary.ports->push_back(std::move(port));
      }
    }
    // Moves this element out of the array, which is why the loop takes it by non-const reference,
    // and why every member has to be read before this point.
    summary.raw = varnex::json::LazyDocument(std::move(c));
    out.push_back(std::move(summary));
  }
  return out;
}

Result<ContainerInspect> read_container_inspect(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  ContainerInspect out;
  out.id = text(j, "Id");
  out.name = text(j, "Name");
  out.image = text(j, "Image");
  out.restart_count = integer(j, "RestartCount");
  if (const json* st = member(j, "State"); st && st->is_object()) {
    out.state = ContainerState{text(*st, "Status"),    boolean(*st, "Running"),    boolean(*st, "Paused"),
                               boolean(*st, "Restarting"), boolean(*st, "OOMKilled"), boolean(*st, "Dead"),
                               integer(*st, "Pid"),    integer(*st, "ExitCode"),   text(*st, "Error"),
                               text(*st, "StartedAt"), text(*st, "FinishedAt"),    read_health(*st)};
  }
  // No type check is needed here: text() finds nothing in a value that is not an object.
  if (const json* hc = member(j, "HostConfig")) out.network_mode = text(*hc, "NetworkMode");
  if (const json* mounts = member(j, "Mounts"); mounts && mounts->is_array()) {
    out.mounts.emplace();
    for (const auto& m : *mounts) out.mounts->push_back({text(m, "Source"), text(m, "Destination")});
  }
  if (const json* config = member(j, "Config")) out.tty = boolean(*config, "Tty");
  out.raw = varnex::json::LazyDocument(std::move(j));
  return out;
}

Result<ImageInspect> read_image_inspect(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  ImageInspect out{text(j, "Id"), texts(j, "RepoTags"), texts(j, "RepoDigests"), {}};
  out.raw = std::move(j);
  return out;
}

Result<EventMessage> read_event(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  EventMessage out;
  out.type = text(j, "Type");
  out.action = text(j, "Action");
  if (const json* actor = member(j, "Actor"); actor && actor->is_object()) {
    // An actor without attributes gets an empty map, so callers may search it without testing for
    // presence.
    out.actor = EventActor{text(*actor, "ID"), text_map(*actor, "Attributes").value_or(std::map<std::string, std::string>{})};
  }
  out.scope = text(j, "scope");
  out.time = integer(j, "time");
  out.time_nano = integer(j, "timeNano");
  out.raw = std::move(j);
  return out;
}

// Prefers the message inside `errorDetail` and falls back to the plain `error` text when the
// detail is missing or has no message. Absent means that the message reports no error.
std::optional<std::string> progress_error(const json& j) {
  if (const json* detail = member(j, "errorDetail"); detail && detail->is_object()) {
    if (auto message = text(*detail, "message")) return message;
  }
  return text(j, "error");
}

// Does not look at the error members. progress_error() reads those from the same document, so it
// has to be asked before `j` is moved in here.
Result<CreateImageInfo> read_create_image_info(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  CreateImageInfo out{text(j, "id"), text(j, "status"), text(j, "progress"), std::nullopt, {}};
  if (const json* d = member(j, "progressDetail"); d && d->is_object()) {
    out.progress_detail = ProgressDetail{integer(*d, "current"), integer(*d, "total")};
  }
  out.raw = std::move(j);
  return out;
}

Result<LoadImageInfo> read_load_image_info(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  // The error becomes part of the result here, so a failed load arrives as an ordinary message
  // with `error` set.
  LoadImageInfo out{text(j, "stream"), text(j, "status"), progress_error(j), {}};
  out.raw = std::move(j);
  return out;
}

Result<std::vector<ContainerSummary>> read_container_list_text(std::string text) {
  // The text is moved to its final place before the cursor and the views are made from it. Each
  // summary's `raw` receives the shared pointer along with its view, so the text can outlive this
  // call.
  auto kept = std::make_shared<const std::string>(std::move(text));
  TextCursor c(*kept);
  std::vector<ContainerSummary> out;
  const bool taken = c.peek() == Kind::Array && c.array([&] {
    if (c.peek() != Kind::Object) return false;  // the document's reader words the error
    // The positions before and after the object cut out its own text. `raw` thus refers to this
    // container alone and not to the whole list.
    const std::size_t start = c.position();
    ContainerSummary& summary = out.emplace_back();
    if (!take_summary(c, summary)) return false;
    summary.raw = varnex::json::LazyDocument::of_text(kept, std::string_view(*kept).substr(start, c.position() - start));
    return true;
  }) && c.finish();
  // finish() belongs to the condition, so a list that reads well but fails that last check is not
  // accepted. Summaries already collected are then discarded and the text is read afresh.
  if (taken) return out;
  return read_document(*kept, read_container_list);
}

Result<ContainerInspect> read_container_inspect_text(std::string text) {
  auto kept = std::make_shared<const std::string>(std::move(text));
  TextCursor c(*kept);
  ContainerInspect out;
  // The type is checked first because take_inspect() expects an object. After a failure `out` may
  // be half filled, and it is left unused in favour of the document's reader.
  if (c.peek() == Kind::Object && take_inspect(c, out) && c.finish()) {
    out.raw = varnex::json::LazyDocument::of_text(kept, *kept);
    return out;
  }
  return read_document(*kept, read_container_inspect);
}

}  // namespace varnex::docker
