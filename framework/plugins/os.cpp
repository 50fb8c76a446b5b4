/*
 * Answers page commands from fixed strings, compile-time choices, the registry and environment
 * variables. The plug-in passes the bare command name to os_answer, which picks the source and
 * wraps the value as JSON. An empty optional means the command is not known here, and the reply is
 * then left untouched. A known command whose value cannot be found still gets an answer: "Unknown"
 * for the version, JSON null for the locale.
 */
#include "framework/plugins/os.h"

#include <cctype>
#include <cstdlib>

#include "common/winapi/known_folders.h"
#include "common/winapi/registry.h"

namespace varnex::framework {
namespace {

constexpr std::string_view kPlatform = "windows";

std::string architecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

// Walks the text as unsigned char because the cctype functions are undefined for negative values,
// which bytes above 0x7F would be in a signed char. Empty text passes, so callers check the length
// themselves.
bool all_of(std::string_view text, int (*accept)(int)) {
  for (unsigned char c : text)
    if (!accept(c)) return false;
  return true;
}

}  // namespace

std::string windows_version() {
  namespace reg = winapi::registry;
  auto key = reg::default_registry().open_key(reg::Hive::LocalMachine, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)");
  if (!key) return "Unknown";
  auto major = key->query_value("CurrentMajorVersionNumber");
  auto minor = key->query_value("CurrentMinorVersionNumber");
  auto build = key->query_value("CurrentBuildNumber");
  if (!major || !minor || !build || !major->dword() || !minor->dword() || !build->is_string()) return "Unknown";
  const std::string build_text = build->text();
  if (build_text.empty() || !all_of(build_text, [](int c) { return std::isdigit(c); })) return "Unknown";
  return std::to_string(*major->dword()) + "." + std::to_string(*minor->dword()) + "." + build_text;
}

std::optional<std::string> user_locale() {
  std::string raw;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      raw = v;
      break;
    }
  }
  // language[_territory][.codeset][@modifier]
  raw = raw.substr(0, raw.find_first_of(".@"));
  // The codeset and modifier are already cut, so "C.UTF-8" arrives as "C". The first non-empty
  // variable decides alone: LC_ALL=C gives nothing even if LANG is "en_US".
  if (raw.empty() || raw == "C" || raw == "POSIX") return std::nullopt;
  const auto sep = raw.find('_');
  std::string language = raw.substr(0, sep);
  if (language.size() < 2 || language.size() > 3 || !all_of(language, [](int c) { return std::isalpha(c); }))
    return std::nullopt;
  for (auto& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sep == std::string::npos) return language;
  std::string region = raw.substr(sep + 1);
  // "US" and "419" pass; "USA" or an empty region rejects the whole locale instead of falling back
  // to the language.
  const bool letters = region.size() == 2 && all_of(region, [](int c) { return std::isalpha(c); });
  const bool digits = region.size() == 3 && all_of(region, [](int c) { return std::isdigit(c); });
  if (!letters && !digits) return std::nullopt;
  for (auto& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return language + "-" + region;
}

std::optional<nlohmann::ordered_json> os_answer(std::string_view command) {
  if (command == "platform" || command == "os_type" || command == "family") return nlohmann::ordered_json(kPlatform);
  if (command == "version") return nlohmann::ordered_json(windows_version());
  if (command == "arch") return nlohmann::ordered_json(architecture());
  if (command == "exe_extension") return nlohmann::ordered_json("exe");
  if (command == "locale") {
    auto locale = user_locale();
    // Null is an answer; returning nullopt here would make the command look unknown.
    return locale ? nlohmann::ordered_json(*locale) : nlohmann::ordered_json(nullptr);
  }
  if (command == "hostname") return nlohmann::ordered_json(winapi::computer_name());
  return std::nullopt;
}

bool OsPlugin::handle(Application&, PluginCall& call) {
  auto answer = os_answer(call.command);
  if (!answer) return false;
  call.reply.ok(*answer);
  return true;
}

}  // namespace varnex::framework
