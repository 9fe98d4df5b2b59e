/*
 * Checks the device's vendor identifier. Concurrent first reads must all agree on one value, and
 * the identifier can be replaced or removed. Registering puts the device into the class registry,
 * and removing takes it out again.
 */
#include "platform/uikit/device.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/class_registry.h"

namespace platform {
namespace {

TEST(UIDeviceTest, VendorIdentifierIsMadeOnceEvenUnderConcurrentFirstReads) {
  auto device = UIDevice::currentDevice();
  // Each of the eight threads writes only its own slot, so `seen` needs no lock.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // A missing identifier becomes an empty string, which then fails the length check.
    threads.emplace_back([&, i] { seen[i] = device->identifierForVendor().value_or(""); });
  }
  for (auto& t : threads) t.join();
  // 36 is the length of a canonical UUID string: 32 hex digits plus 4 hyphens.
  ASSERT_EQ(seen[0].size(), 36u);
  // The set collapses equal strings, so a size of 1 means every thread read the same identifier.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(device->identifierForVendor(), seen[0]);
  EXPECT_EQ(UIDevice::currentDevice(), device);
}

TEST(UIDeviceTest, VendorIdentifierCanBeSetOrRemoved) {
  auto device = UIDevice::currentDevice();
  device->setIdentifierForVendor("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
  EXPECT_EQ(device->identifierForVendor(), "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
  // Clearing counts as made, so the next read returns no value instead of generating a new UUID.
  device->setIdentifierForVendor(std::nullopt);
  EXPECT_FALSE(device->identifierForVendor().has_value());
}

TEST(UIDeviceTest, RegisteredUnderItsClassName) {
  registerUIDeviceClass();
  auto device = ClassRegistry::shared().callClassMethod(kUIDeviceClassName, "currentDevice");
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->instanceAs<UIDevice>(), UIDevice::currentDevice());
  EXPECT_TRUE(ClassRegistry::shared().instancesRespondToSelector(kUIDeviceClassName, "identifierForVendor"));
  // removeClass reports true for a registered class; afterwards hasClass no longer finds it.
  EXPECT_TRUE(ClassRegistry::shared().removeClass(kUIDeviceClassName));
  EXPECT_FALSE(ClassRegistry::shared().hasClass(kUIDeviceClassName));
}

}  // namespace
}  // namespace platform
