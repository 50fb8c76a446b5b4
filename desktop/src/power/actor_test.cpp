// The keep-awake handle and its guard: what the facility records, and that every assertion is released exactly
// once however guards move.
#include "desktop/src/power/types.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace varnex::desktop::power {
namespace {

class FakeFacility : public KeepAwakeBackend {
 public:
  Result<std::uint64_t> create(const std::string& reason_text) override {
    if (refuse) return err(std::string("the facility refused"));
    texts.push_back(reason_text);
    held[++next] = 1;
    return next;
  }
  void release(std::uint64_t handle) override { --held[handle]; }
  bool refuse = false;
  std::vector<std::string> texts;
  std::map<std::uint64_t, int> held;  // handle -> times created minus times released
  std::uint64_t next = 0;
};

TEST(PowerHandle, ReasonTextWithAndWithoutDetail) {
  auto facility = std::make_shared<FakeFacility>();
  PowerActorHandle handle(facility);
  {
    auto plain = handle.acquire(AcquireReason::ImagePull);
    auto detailed = handle.acquire(AcquireReason::ValidateImage, std::string("image_id="));
    ASSERT_TRUE(plain.ok() && detailed.ok());
    EXPECT_EQ(plain->handle(), 1u);
    EXPECT_EQ(detailed->reason(), AcquireReason::ValidateImage);
  }
  EXPECT_EQ(facility->texts,
            (std::vector<std::string>{"Varnex: Pulling Docker image", "Varnex: Validating workspace image: image_id="}));
  EXPECT_EQ(facility->held, (std::map<std::uint64_t, int>{{1, 0}, {2, 0}}));
  facility->refuse = true;
  auto refused = handle.acquire(AcquireReason::ImagePull);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the facility refused");
}

TEST(PowerHandle, MovedGuardsReleaseEachAssertionOnce) {
  auto facility = std::make_shared<FakeFacility>();
  PowerActorHandle handle(facility);
  {
    auto first = std::move(handle.acquire(AcquireReason::ImagePull)).value();
    PowerGuard moved(std::move(first));
    auto second = std::move(handle.acquire(AcquireReason::ChatRun)).value();
    // Taking over another guard releases the one held before.
    second = std::move(moved);
    EXPECT_EQ(facility->held[2], 0);
    EXPECT_EQ(facility->held[1], 1);
    second = std::move(second);
    EXPECT_EQ(facility->held[1], 1);
  }
  EXPECT_EQ(facility->held, (std::map<std::uint64_t, int>{{1, 0}, {2, 0}}));
}

}  // namespace
}  // namespace varnex::desktop::power
