// The wire form of the updater's status as the web interface reads it (camelCase keys, absent fields left out).
#include "desktop/src/services/auto_updater/status.h"

#include <gtest/gtest.h>

namespace varnex::desktop::services::auto_updater {
namespace {

// Calls the status's own to_json and returns compact text. The ordered JSON type keeps keys in the
// order they were written, so comparing the text also pins the key order.
std::string wire(const UpdateStatusSnapshot& p) {
  nlohmann::ordered_json j;
  to_json(j, p);
  return j.dump();
}

TEST(UpdateStatusPayload, WireForms) {
  // Filled by position: a field moved or inserted in the struct shifts these values.
  UpdateStatusSnapshot full{"downloading", "3.0.17", "3.1.0", "prompt", "Fixes", UpdateProgressSnapshot{40, 400, 1000},
                            "none", "http://x/pkg.msi", "sig", true};
  UpdateStatusSnapshot minimal;
  minimal.phase = "idle";
  minimal.current_version = "3.0.17";
  // An absent total is written as null inside `progress`, while absent top-level fields vanish.
  // `blocking` set to false is still written; only the unset one in the minimal case is left out.
  const struct {
    const char* name;
    UpdateStatusSnapshot payload;
    const char* expected;
  } cases[] = {
      {"minimal", minimal, R"({"phase":"idle","currentVersion":"3.0.17"})"},
      {"full", full,
       R"({"phase":"downloading","currentVersion":"3.0.17","newVersion":"3.1.0","updateMode":"prompt","notes":"Fixes","progress":{"percentage":40,"downloadedBytes":400,"totalBytes":1000},"error":"none","installPackageUrl":"http://x/pkg.msi","installPackageSignature":"sig","blocking":true})"},
      {"progress without total",
       UpdateStatusSnapshot{"downloading", "3.0.17", std::nullopt, std::nullopt, std::nullopt,
                            UpdateProgressSnapshot{0, 0, std::nullopt}, std::nullopt, std::nullopt, std::nullopt, false},
       R"({"phase":"downloading","currentVersion":"3.0.17","progress":{"percentage":0,"downloadedBytes":0,"totalBytes":null},"blocking":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.payload), c.expected) << c.name;
}

}  // namespace
}  // namespace varnex::desktop::services::auto_updater
