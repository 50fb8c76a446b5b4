// Drives the .env reader with arbitrary file text (plain and escaped grammar) and checks that whatever the
// writer produces reads back as exactly the map it was given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/src/utils/env_file.h"
#include "common/app_folders/paths.h"

namespace {

using varnex::desktop::utils::EnvMap;
using varnex::desktop::utils::ENV_FILE_HEADER;
using varnex::desktop::utils::format_env_text;
using varnex::text::is_valid_utf8;
using varnex::desktop::utils::is_writable_env_key;
using varnex::desktop::utils::parse_env_text;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "env_file_fuzz: %s\n", what);
  std::abort();
}

// Writing a map and reading the text back must give the same map, and the text must be UTF-8 so the reader
// accepts the file at all.
void check_round_trip(const EnvMap& map) {
  const std::string text = format_env_text(map);
  if (!is_valid_utf8(text)) fail("written text is not UTF-8");
  if (parse_env_text(text) != map) fail("written map does not read back the same");
}

// Takes one string of at most max_length bytes off the front of `rest`: a backslash ends the string unless a
// second one follows, which stands for one backslash (the splitting libFuzzer's data provider uses, so the
// corpus means the same under the fuzzer and under the plain replay driver, which compiles without it).
std::string take_string(std::string_view& rest, std::size_t max_length) {
  std::string out;
  for (std::size_t i = 0; i < max_length && !rest.empty(); ++i) {
    char next = rest.front();
    rest.remove_prefix(1);
    if (next == '\\' && !rest.empty()) {
      next = rest.front();
      rest.remove_prefix(1);
      if (next != '\\') break;
    }
    out += next;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The input as a whole file, once as it stands (its first line picks the grammar) and once as an escaped
  // file. Every key the reader yields must survive a rewrite, as write_env_file does with the keys it keeps.
  // The reader refuses files that are not UTF-8, so those are only parsed.
  const EnvMap as_is = parse_env_text(input);
  const EnvMap as_escaped = parse_env_text(std::string(ENV_FILE_HEADER) + "\n" + input);
  if (is_valid_utf8(input)) {
    check_round_trip(as_is);
    check_round_trip(as_escaped);
  }

  // The input as key/value pairs handed to the writer; keys it would refuse are left out, as it refuses them.
  std::string_view rest(input);
  EnvMap entries;
  while (!rest.empty()) {
    std::string key = take_string(rest, 64);
    std::string value = take_string(rest, 256);
    if (is_writable_env_key(key)) entries[key] = value;
  }
  check_round_trip(entries);
  return 0;
}
