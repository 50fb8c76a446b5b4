#include "common/winapi/named_mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

namespace varnex::winapi {
namespace {

std::string unique(const char* what) { return fmt::format("VarnexMutexTest-{}-{}", ::getpid(), what); }

TEST(NamedMutex, ExistsWhileHeldAndTellsItsHolder) {
  const std::string name = "Global\\" + unique("held");
  EXPECT_FALSE(named_mutex_holder(name));
  {
    auto first = create_named_mutex(name);
    ASSERT_EQ(first.outcome, MutexCreation::Outcome::Created) << first.error;
    EXPECT_TRUE(first.mutex.held());
    auto second = create_named_mutex(name);
    EXPECT_EQ(second.outcome, MutexCreation::Outcome::AlreadyExists);
    EXPECT_EQ(second.holder_uid, ::getuid());
    EXPECT_EQ(named_mutex_holder(name), ::getuid());
    // Asking many times never fills the holder up.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(named_mutex_holder(name), ::getuid()) << i;
  }
  // Dropped: free again.
  EXPECT_FALSE(named_mutex_holder(name));
  EXPECT_EQ(create_named_mutex(name).outcome, MutexCreation::Outcome::Created);
}

TEST(NamedMutex, NamespacesAreSeparateAndLocalIsPerLogonUser) {
  const std::string base = unique("ns");
  auto global = create_named_mutex("Global\\" + base);
  ASSERT_EQ(global.outcome, MutexCreation::Outcome::Created);
  auto local = create_named_mutex("Local\\" + base);
  EXPECT_EQ(local.outcome, MutexCreation::Outcome::Created);
  EXPECT_EQ(named_mutex_socket_name("Local\\" + base), fmt::format("varnex-mutex/Local/{}/{}", logon_uid(), base));
  EXPECT_EQ(named_mutex_socket_name("Global\\" + base), "varnex-mutex/Global/" + base);
}

TEST(NamedMutex, MalformedNamesFail) {
  const std::vector<std::string> names = {"Session\\x", "Global\\", "Local\\a\\b", "plain", std::string("Global\\a\0b", 10),
                                          "Global\\" + std::string(200, 'x')};
  for (const auto& bad : names) {
    auto r = create_named_mutex(bad);
    EXPECT_EQ(r.outcome, MutexCreation::Outcome::Failed) << bad;
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(NamedMutex, OwnUsersAreThisLogonAndTheElevatedAccount) {
  EXPECT_TRUE(is_own_or_elevated_user(0));
  EXPECT_TRUE(is_own_or_elevated_user(::getuid()));
  EXPECT_TRUE(is_own_or_elevated_user(logon_uid()));
  EXPECT_FALSE(is_own_or_elevated_user(54321));
}

}  // namespace
}  // namespace varnex::winapi
