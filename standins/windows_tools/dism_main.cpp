// `dism.exe` stand-in: the two optional-feature operations the installer uses, on the feature states of
// tool_state.h. README.md beside this file describes the contract.
#include <iostream>
#include <string>
#include <vector>

#include "common/process/exit_code_channel.h"
#include "standins/windows_tools/tool_state.h"

namespace {

namespace ts = varnex::tools_standin;
using varnex::process::exit_with_code;

// DISM's code for a bad command line (ERROR_INVALID_PARAMETER) and for an unknown feature (0x800f080c).
constexpr std::int32_t kInvalidParameter = 87;
// The value does not fit a positive 32-bit integer, so it is written unsigned and cast, which
// gives -2146498548.
constexpr std::int32_t kUnknownFeature = static_cast<std::int32_t>(0x800f080cu);

const char* kBanner = "\nDeployment Image Servicing and Management tool\nVersion: 10.0.19041.3636\n\nImage Version: 10.0.19045.3803\n\n";

// Only ASCII letters change, whatever the locale; other bytes pass through untouched.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Only the arguments are lowered, so callers must pass the option in lower case.
bool has(const std::vector<std::string>& args, const std::string& option) {
  for (const auto& a : args)
    if (lower(a) == option) return true;
  return false;
}

// The prefix is matched without regard to case, but the name after its 13 characters keeps its
// spelling, since feature names are compared exactly later. "/FeatureName:Abc" gives "Abc"; a
// missing option and an empty name both give "", which main rejects.
std::string feature_name(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (lower(a).rfind("/featurename:", 0) == 0) return a.substr(13);
  return {};
}

int usage_error(const std::string& what) {
  std::cout << kBanner << "\nError: " << kInvalidParameter << "\n\n" << what << "\n";
  return exit_with_code(kInvalidParameter);
}

}  // namespace

int main(int argc, char** argv) {
  // Each way out of main goes through exit_with_code, because a plain POSIX exit status keeps only
  // the low 8 bits, in which 3010 would read as 194.
  varnex::process::process_exit_code_channel();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Logging comes before the control file is read, so a run that stops on an invalid control.json
  // still leaves its line.
  ts::log_invocation("dism", args);
  auto control = ts::read_control("dism");
  if (!control) {
    std::cerr << "dism.exe stand-in: " << control.error() << "\n";
    return exit_with_code(1);
  }
  if (!has(args, "/online")) return usage_error("The /Online option is required.");
  const std::string feature = feature_name(args);
  if (feature.empty()) return usage_error("A feature name must be given with /FeatureName.");
  // A missing key reads as null here, which skips the check and accepts any feature name. An empty
  // array, by contrast, makes every name unknown.
  const auto& known = (*control)["known_features"];
  if (known.is_array()) {
    bool found = false;
    for (const auto& k : known) found = found || (k.is_string() && k.get<std::string>() == feature);
    if (!found) {
      std::cout << kBanner << "\nError: 0x800f080c\n\nFeature name " << feature << " is unknown.\n";
      return exit_with_code(kUnknownFeature);
    }
  }

  // This is tested before /enable-feature, so a command line with both only reports the state and
  // changes nothing.
  if (has(args, "/get-featureinfo")) {
    std::cout << kBanner << "Feature Information:\n\nFeature Name : " << feature << "\nDisplay Name : " << feature
              << "\nRestart Required : Possible\n\nState : " << ts::feature_state(feature)
              << "\n\nThe operation completed successfully.\n";
    return exit_with_code(0);
  }
  if (has(args, "/enable-feature")) {
    std::int32_t code = 0;
    const auto& codes = (*control)["enable_exit_codes"];
    // Codes are scripted per feature; a feature without an integer entry succeeds with 0.
    if (codes.is_object() && codes.contains(feature) && codes[feature].is_number_integer())
      code = codes[feature].get<std::int32_t>();
    std::cout << kBanner << "Enabling feature(s)\n[==========================100.0%==========================]\n";
    if (code == 0 || code == 3010) {
      // A feature that is on stays on, whatever restart is scripted.
      const bool on = ts::feature_state(feature) == ts::kEnabled;
      // Code 0 gives Enabled from any state. Code 3010 turns Disabled into Enable Pending, which
      // waits for the restart step, but leaves Enabled as it is.
      auto set = ts::set_feature_state(feature, code == 0 || on ? ts::kEnabled : ts::kEnablePending);
      if (!set) {
        std::cerr << "dism.exe stand-in: " << set.error() << "\n";
        return exit_with_code(1);
      }
      std::cout << "The operation completed successfully.\n";
      if (code == 3010) std::cout << "Restart Windows to complete this operation.\n";
    } else {
      // Any other code leaves the stored state untouched and is only printed and returned.
      std::cout << "\nError: " << code << "\n\nThe operation did not complete.\n";
    }
    return exit_with_code(code);
  }
  return usage_error("No servicing operation was given.");
}
