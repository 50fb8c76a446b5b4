// Test helper: one call of a command through the program's command table, as a page makes it, and its one
// answer (bounded wait; a missing answer fails the test).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/tasks/tasks.h"
#include "desktop/src/commands/dispatcher.h"

namespace varnex::desktop::commands::testing {

inline Answer call_command(const utils::AppHandle& app, const std::string& name, nlohmann::json arguments,
                           const std::string& window = "main",
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  tasks::OneShot<Answer> answered;
  EXPECT_TRUE(invoke_handler(CommandCall{name, std::move(arguments), app, CallingWindow{window},
                                         AnswerChannel(name, [answered](Answer a) { answered.set(std::move(a)); })}))
      << name;
  auto answer = answered.wait_for(limit);
  EXPECT_TRUE(answer.has_value()) << name << " was not answered";
  return answer.value_or(Answer::failure("no answer"));
}

// The same through the rows of one table (some of the program's commands, with their own state).
inline Answer call_command(const CommandTable& table, const utils::AppHandle& app, const std::string& name,
                           nlohmann::json arguments = nlohmann::json::object(),
                           std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  tasks::OneShot<Answer> answered;
  EXPECT_TRUE(
      invoke_handler(table, CommandCall{name, std::move(arguments), app, CallingWindow{"main"},
                                        AnswerChannel(name, [answered](Answer a) { answered.set(std::move(a)); })}))
      << name;
  auto answer = answered.wait_for(limit);
  EXPECT_TRUE(answer.has_value()) << name << " was not answered";
  return answer.value_or(Answer::failure("no answer"));
}

}  // namespace varnex::desktop::commands::testing
