// Drives the .env reader with arbitrary file text (plain and escaped grammar) and checks that whatever the
// writer produces reads back as exactly the map it was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/src/utils/env_file.h"
#include "common/app_folders/paths.h"

namespace {

using varnex::desktop::utils::EnvMap;
using varnex::desktop::utils::ENV_FILE_HEADER;
using varnex::desktop::utils::format_env_text;
using varnex::desktop::utils::is_valid_utf8;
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
  FuzzedDataProvider fdp(data, size);
  EnvMap entries;
  while (fdp.remaining_bytes() > 0) {
    std::string key = fdp.ConsumeRandomLengthString(64);
    std::string value = fdp.ConsumeRandomLengthString(256);
    if (is_writable_env_key(key)) entries[key] = value;
  }
  check_round_trip(entries);
  return 0;
}
