#include "installer/src/setup/tool_runs.h"

#include <gtest/gtest.h>

#include "installer/src/setup/errors.h"

namespace varnex::installer {
namespace {

using namespace std::chrono_literals;

// A tool that hangs is killed at its limit and the failure says so (the text classifies as retryable).
TEST(ToolRuns, PastItsLimitAToolIsKilledAndTheFailureSaysItTimedOut) {
  const auto started = std::chrono::steady_clock::now();
  auto captured = run_captured_tool(tool_command("sleep", {"60"}), "sleep 60", 200ms);
  ASSERT_FALSE(captured.ok());
  EXPECT_TRUE(captured.error().timed_out);
  EXPECT_EQ(captured.error().text, "sleep 60 timed out after 200ms");
  EXPECT_EQ(classify_error("dism enable WSL failed: " + captured.error().text), ErrorClass::Retryable);

  auto uncaptured = run_uncaptured_tool(tool_command("sleep", {"60"}), "sleep 60", 200ms);
  ASSERT_FALSE(uncaptured.ok());
  EXPECT_TRUE(uncaptured.error().timed_out);
  EXPECT_EQ(uncaptured.error().text, "sleep 60 timed out after 200ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);

  auto missing = run_captured_tool(tool_command("no-such-tool.exe", {}), "no-such-tool.exe", 200ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().timed_out);
  auto quick = run_uncaptured_tool(tool_command("sh", {"-c", "exit 3"}), "sh", 10s);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(*quick, 3);
}

TEST(ToolRuns, ExitCodeTextAndSummaryCut) {
  EXPECT_EQ(exit_code_text(0), "Some(0)");
  EXPECT_EQ(exit_code_text(-1), "Some(-1)");
  EXPECT_EQ(summary_for_failure("short"), "short");
  const std::string exact(kSummaryLimitBytes, 'a');
  EXPECT_EQ(summary_for_failure(exact), exact);
  // Never cut inside a character.
  std::string accents;
  while (accents.size() < 2 * kSummaryLimitBytes) accents += "é";
  const std::string cut = summary_for_failure(accents);
  EXPECT_LE(cut.size(), kSummaryLimitBytes);
  EXPECT_TRUE(cut.ends_with("é…"));
}

}  // namespace
}  // namespace varnex::installer
