// Decodes arbitrary argument objects (and raw-bytes payloads) against rows covering every argument kind. The
// first input byte picks the row; the rest is the arguments text.
#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "desktop/src/commands/dispatcher.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace varnex::desktop;
using namespace varnex::desktop::commands;
using varnex::desktop::utils::AppHandle;
using nlohmann::json;

struct FileItem {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> label;
};
struct Registered {};
struct NeverRegistered {};

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

const CommandTable& fuzz_table() {
  static const auto item_reader = varnex::json::record<FileItem>(
      "FileItem", varnex::json::required("path", &FileItem::path), varnex::json::defaulted("size", &FileItem::size),
      varnex::json::optional("label", &FileItem::label));
  static const CommandTable* table = new CommandTable({
      command({"texts", Form::Sync, "varnex_desktop_lib::commands::fuzz"},
              args(arg::text("a"), arg::opt_text("b"), arg::text_list("c"), arg::secret_text("d")),
              logs(show<0>("a"), show<1>("b"), show<2>("c"), show<3>("d")),
              [](std::string a, std::optional<std::string> b, std::vector<std::string> c,
                 Secret<std::string> d) -> varnex::Result<json> {
                return json{{"a", a}, {"b", opt(b)}, {"c", c}, {"d", d.size()}};
              }),
      command({"numbers", Form::Sync, "varnex_desktop_lib::commands::fuzz"},
              args(arg::opt_u32("a"), arg::u64("b"), arg::f64("c"), arg::boolean("d"), arg::opt_bool("e")),
              logs(show<0>("a"), show<1>("b"), show<3>("d"), show<4>("e")),
              [](std::optional<std::uint32_t> a, std::uint64_t b, double c, bool d,
                 std::optional<bool> e) -> varnex::Result<json> {
                return json{{"a", a ? json(*a) : json(nullptr)}, {"b", b}, {"c", c}, {"d", d}, {"e", e.value_or(d)}};
              }),
      command({"bytes", Form::Sync, "varnex_desktop_lib::commands::fuzz"},
              args(arg::byte_list("a"), arg::secret_bytes("b")), logs(count_of<0>("a_len"), show<1>("b")),
              [](std::vector<std::uint8_t> a, Secret<std::vector<std::uint8_t>> b) -> varnex::Result<json> {
                return json{{"a", a.size()}, {"b", b.size()}};
              }),
      command({"records", Form::Sync, "varnex_desktop_lib::commands::fuzz"},
              args(arg::record<FileItem>("one", item_reader), arg::record_list<FileItem>("many", item_reader)),
              logs(derived<0>("path", [](const FileItem& f) { return f.path; }), count_of<1>("many_count")),
              [](FileItem one, std::vector<FileItem> many) -> varnex::Status { return {}; }),
      command({"context", Form::Sync, "varnex_desktop_lib::commands::fuzz", Entry::RecordOnly},
              args(arg::app(), arg::window(), arg::state<Registered>("registered"), arg::opt_text("x"),
                   arg::state<NeverRegistered>("missing")),
              logs(present<3>("has_x")),
              [](AppHandle, CallingWindow, std::shared_ptr<Registered>, std::optional<std::string>,
                 std::shared_ptr<NeverRegistered>) -> varnex::Result<bool> { return true; }),
      command({"none", Form::Sync, "varnex_desktop_lib::commands::fuzz", Entry::Neither}, args(), logs(),
              []() -> varnex::Result<json> { return json(nullptr); }),
  });
  return *table;
}

const char* const kNames[] = {"texts", "numbers", "bytes", "records", "context", "none", "unknown"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AppHandle app = [] {
    varnex::log::set_level(varnex::log::Level::Info);
    AppHandle a;
    a.state().manage(std::make_shared<Registered>());
    return a;
  }();
  if (size == 0) return 0;
  const char* name = kNames[data[0] % std::size(kNames)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Payload payload;
  if (auto doc = varnex::json::parse_strict(text); doc.ok()) payload = std::move(doc).value();
  else payload = RawBytes{std::string(text)};

  int answers = 0;
  // Held here as the bridge holds its reply, which answers an unknown name itself.
  AnswerChannel channel(name, [&answers](Answer a) {
    ++answers;
    if (!a.ok && !a.value.is_string()) std::abort();  // an error is always a text
    (void)a.value.dump(-1, ' ', false, json::error_handler_t::replace);
  });
  CommandCall call{name, std::move(payload), app, CallingWindow{"main"}, channel};
  bool found = invoke_handler(fuzz_table(), std::move(call));
  // Every known command answers exactly once, synchronously here; an unknown one never answers.
  if (found != (answers == 1) || found != channel.answered()) std::abort();
  return 0;
}
