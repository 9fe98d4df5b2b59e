/*
 * Tests the component container through its public calls only: the first registration of a
 * protocol wins, a component without a block, a creation block that calls back into the container,
 * and one cached instance shared across threads.
 */
#include "platform/core/VLXComponent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/platform_fixture.h"

namespace {

struct Thing : platform::Instance {
  explicit Thing(std::string tag) : tag(std::move(tag)) {}
  std::string className() const override { return "Thing"; }
  std::string tag;
};

// Builds a creation block that makes a Thing carrying `tag`, counts each call in `counter` when
// one is given, and sets the cacheable flag only when `cacheable` is true.
VLXComponentCreationBlock making(std::string tag, bool cacheable = false, std::atomic<int>* counter = nullptr) {
  return [tag, cacheable, counter](VLXComponentContainer&, bool* isCacheable) {
    if (counter) ++*counter;
    if (cacheable) *isCacheable = true;
    return std::make_shared<Thing>(tag);
  };
}

class VLXComponentTest : public vlx::test::PlatformTest {
 protected:
  VLXComponentContainer container_;
};

TEST_F(VLXComponentTest, FirstComponentOfAProtocolWins) {
  EXPECT_TRUE(container_.addComponent(VLXComponent::componentWithProtocol("P", making("first"))));
  EXPECT_FALSE(container_.addComponent(VLXComponent::componentWithProtocol("P", making("second"))));
  EXPECT_FALSE(container_.addComponent(nullptr));
  EXPECT_EQ(container_.instanceForProtocol<Thing>("P")->tag, "first");
  // A refused duplicate leaves a line in the system log, which the fixture's environment lets the
  // test read.
  EXPECT_TRUE(env().systemLogContains("A component for the protocol P is already registered"));
}

TEST_F(VLXComponentTest, ComponentWithoutBlockAnswersNull) {
  container_.addComponent(VLXComponent::componentWithProtocol("Empty", nullptr));
  EXPECT_TRUE(container_.hasComponentForProtocol("Empty"));
  EXPECT_EQ(container_.instanceForProtocol("Empty"), nullptr);
}

TEST_F(VLXComponentTest, BlockMayAskTheContainerForAnotherProtocol) {
  container_.addComponent(VLXComponent::componentWithProtocol("Inner", making("inner", /*cacheable=*/true)));
  container_.addComponent(VLXComponent::componentWithProtocol(
      "Outer", [](VLXComponentContainer& container, bool*) -> std::shared_ptr<platform::Instance> {
        // Calls back into the container from inside a running block, which works only because no
        // lock is held while the block runs.
        auto inner = container.instanceForProtocol<Thing>("Inner");
        return std::make_shared<Thing>("outer+" + (inner ? inner->tag : std::string("none")));
      }));
  EXPECT_EQ(container_.instanceForProtocol<Thing>("Outer")->tag, "outer+inner");
}

// Eight threads ask at once. Blocks run without the container's lock, so more than one may run and
// `made` is only required to be at least one, yet every caller and a later call must get the very
// same instance.
TEST_F(VLXComponentTest, CachedInstanceIsTheSameForConcurrentCallers) {
  std::atomic<int> made{0};
  container_.addComponent(VLXComponent::componentWithProtocol("Cached", making("c", /*cacheable=*/true, &made)));
  std::vector<std::shared_ptr<platform::Instance>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = container_.instanceForProtocol("Cached"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& instance : seen) {
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance, seen[0]);
  }
  EXPECT_EQ(container_.instanceForProtocol("Cached"), seen[0]);
  EXPECT_GE(made.load(), 1);
}

}  // namespace
