/*
 * Exercises the guards against real named mutexes: exclusion, release, passing over names held by
 * another user, and the self-test's lines and exit codes. Guards are released by scope or reset,
 * so the lifetime of each outcome is part of what is tested.
 */
#include "installer/src/base/guards.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/testing/name_squatter.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

namespace varnex::installer {
namespace {

using testing_support::ScopedEnv;
using Squatter = testing_support::NameSquatter;
using testing_support::TempDir;

// The process id keeps simultaneous test runs from blocking each other, and the suffix separates
// tests within one run.
std::string unique(const char* what) { return fmt::format("VarnexGuardTest-{}-{}", ::getpid(), what); }


TEST(Guards, OneHolderAtATimeAndFreeAgainWhenDropped) {
  const std::string name = unique("setup");
  EXPECT_FALSE(is_guard_held(name));
  {
    auto first = acquire_guard(name);
    ASSERT_EQ(first.kind, GuardOutcome::Kind::Acquired);
    EXPECT_EQ(first.guard->namespace_label, "Global");
    EXPECT_TRUE(is_guard_held(name));
    // Refused even within the same process: the guard is not re-entrant.
    EXPECT_EQ(acquire_guard(name).kind, GuardOutcome::Kind::AlreadyRunning);
    EXPECT_FALSE(is_guard_held(unique("other"))) << "names never exclude each other";
  }
  EXPECT_FALSE(is_guard_held(name));
  // Works only because the block above destroyed the first outcome; this one is a temporary and
  // frees the name at the end of the statement.
  EXPECT_EQ(acquire_guard(name).kind, GuardOutcome::Kind::Acquired);
}

// Abstract names have no permissions: a name another user squats is not ours. The guard moves on to Local\, and
// fails open when that is squatted too; the pre-elevation test counts a squatted name as free.
TEST(Guards, ASquattedNameIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string name = unique("squat");
  {
    Squatter squatter({"Global\\" + name});
    ASSERT_TRUE(squatter.ok());
    EXPECT_FALSE(is_guard_held(name));
    auto outcome = acquire_guard(name);
    ASSERT_EQ(outcome.kind, GuardOutcome::Kind::Acquired);
    EXPECT_EQ(outcome.guard->namespace_label, "Local");
    EXPECT_TRUE(is_guard_held(name));
    // Global is passed over again, then Local is found held by this user, so exclusion still works
    // in the fallback namespace.
    EXPECT_EQ(acquire_guard(name).kind, GuardOutcome::Kind::AlreadyRunning);
  }
  const std::string both = unique("both");
  Squatter squatter({"Global\\" + both, "Local\\" + both});
  ASSERT_TRUE(squatter.ok());
  EXPECT_EQ(acquire_guard(both).kind, GuardOutcome::Kind::Unavailable);
  // Nothing was acquired above, and both holders are foreign, so the name reads as free.
  EXPECT_FALSE(is_guard_held(both));
}

TEST(Guards, SelftestLinesGoToStandardOutputAndTheFile) {
  TempDir tmp;
  const auto out = tmp.path() / "selftest.out";
  ScopedEnv file("VARNEX_SELFTEST_OUT", out.string());
  const std::string name = unique("selftest");
  auto holder = acquire_guard(name);
  ASSERT_EQ(holder.kind, GuardOutcome::Kind::Acquired);
  EXPECT_EQ(guard_selftest(name, "SINGLETON_SELFTEST", 0), 10);
  // Must come before the next self-test, which would otherwise report a duplicate again.
  holder.guard.reset();
  EXPECT_EQ(guard_selftest(name, "GUARD_SELFTEST", 0), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // Both lines in call order show that the second run appended and did not truncate.
  EXPECT_EQ(text.str(), "SINGLETON_SELFTEST: duplicate\nGUARD_SELFTEST: owner ns=Global\n");
}

}  // namespace
}  // namespace varnex::installer
