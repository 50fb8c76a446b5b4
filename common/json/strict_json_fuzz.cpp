// Feeds arbitrary bytes to the strict parser and the cursor over a text and, when they parse, to the typed and
// record readers.
#include "common/json/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

struct Inner {
  std::uint32_t count = 0;
  std::optional<std::int64_t> offset;
};
struct Outer {
  std::string name;
  std::optional<std::string> label;
  bool flag = false;
  std::vector<std::uint8_t> bytes;
  std::optional<Inner> inner;
  double ratio = 0;
  std::vector<std::string> texts;
};

const varnex::json::RecordReader<Outer>& outer_reader() {
  using namespace varnex::json;
  static const auto inner = record<Inner>("Inner", required("count", &Inner::count), optional("offset", &Inner::offset));
  static const auto outer = record<Outer>(
      "Outer", required("name", &Outer::name), optional("label", &Outer::label), defaulted("flag", &Outer::flag),
      defaulted("bytes", &Outer::bytes), optional("inner", &Outer::inner, inner), defaulted("ratio", &Outer::ratio),
      defaulted("texts", &Outer::texts));
  return outer;
}

void read_everything(const varnex::json::Json& v) {
  using namespace varnex::json;
  (void)describe(v);
  (void)read_string(v);
  (void)read_bool(v);
  (void)read_u8(v);
  (void)read_u32(v);
  (void)read_u64(v);
  (void)read_i32(v);
  (void)read_i64(v);
  (void)read_f64(v);
  (void)outer_reader().read(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = varnex::json::parse_strict(text);
  // The cursor that passes over a text without building it accepts exactly what the parser accepts.
  varnex::json::TextCursor cursor(text);
  if ((cursor.skip() && cursor.finish()) != doc.ok()) __builtin_trap();
  if (doc.ok()) {
    read_everything(doc.value());
    if (doc->is_array()) {
      for (const auto& item : doc.value()) read_everything(item);
    } else if (doc->is_object()) {
      for (const auto& [k, item] : doc->items()) read_everything(item);
    }
  }
  (void)varnex::json::parse_strict_ordered(text);
  return 0;
}
