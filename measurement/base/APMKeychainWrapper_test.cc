/*
 * Checks APMKeychainWrapper against the keychain provided by the platform test fixture, reading
 * items back directly to verify what the wrapper stored. The fixture resets the once-per-process
 * migration flag when each test is built and torn down, so the first read in each test acts like
 * the first read of a new process whatever ran before. items() lists every generic-password item
 * of the test service with its attributes, so tests can count items and inspect attribute types
 * without relying on the wrapper's own reads.
 */
#include "measurement/base/APMKeychainWrapper.h"

#include <gtest/gtest.h>

#include "platform/security/keychain.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Object;

constexpr const char* kApp = "com.vorlix.tests";

class APMKeychainWrapperTest : public vlx::test::PlatformTest {
 protected:
  APMKeychainWrapperTest() { APMKeychainWrapper::resetMigrationForTesting(); }
  ~APMKeychainWrapperTest() override { APMKeychainWrapper::resetMigrationForTesting(); }

  // Every item of the app, with attributes.
  platform::Array items() {
    platform::Object result;
    // Matches every generic-password item of the test service and returns attributes rather than
    // data.
    platform::Dictionary query = {{platform::kSecClass, platform::kSecClassGenericPassword},
                                  {platform::kSecAttrService, kApp},
                                  {platform::kSecMatchLimit, platform::kSecMatchLimitAll},
                                  {platform::kSecReturnAttributes, Object::boolean(true)}};
    // Any status other than success, including no match, gives an empty array, so an empty
    // keychain counts as zero items.
    if (platform::Keychain().copyMatching(query, &result) != platform::errSecSuccess) return {};
    return result.asArray() ? *result.asArray() : platform::Array{};
  }
};

// The second write must find and update the first item rather than add another, so exactly one
// item remains, and it holds the identifier as a string in its generic attribute.
TEST_F(APMKeychainWrapperTest, UpsertAddsThenUpdatesOneItem) {
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue(Object("3"), "_pfo", kApp));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "3");
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue(Object("4"), "_pfo", kApp));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "4");
  auto all = items();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(*all[0].get(platform::kSecAttrAccessible), Object(platform::kSecAttrAccessibleAlwaysThisDeviceOnly));
  EXPECT_EQ(*all[0].get(platform::kSecAttrGeneric), Object("_pfo"));
}

// Each refused case must answer false and leave the stored "7" untouched: an empty string, a
// non-string value, an empty identifier and an empty app ID.
TEST_F(APMKeychainWrapperTest, RefusedWritesLeaveTheItemAlone) {
  ASSERT_TRUE(APMKeychainWrapper::upsertKeychainValue(Object("7"), "_pfo", kApp));
  struct Case {
    const char* name;
    Object value;
    std::string identifier, app;
  } cases[] = {
      {"empty string", Object(""), "_pfo", kApp},
      {"not a string", Object::integer(8), "_pfo", kApp},
      {"empty identifier", Object("8"), "", kApp},
      {"empty app ID", Object("8"), "_pfo", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue(c.value, c.identifier, c.app)) << c.name;
  }
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "7");
  // With an empty app ID no query is built, so the read gives none even though an item for the
  // identifier exists.
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", ""), std::nullopt);
  EXPECT_EQ(APMKeychainWrapper::searchDirectoryForIdentifier("_pfo", ""), std::nullopt);
}

TEST_F(APMKeychainWrapperTest, AnItemWithEmptyDataIsUpdatedNotDuplicated) {
  // An item whose value reads as no string: adding would collide with it on every write.
  ASSERT_EQ(platform::Keychain().add({{platform::kSecClass, platform::kSecClassGenericPassword},
                                      {platform::kSecAttrService, kApp},
                                      {platform::kSecAttrGeneric, "_pfo"},
                                      {platform::kSecAttrAccount, "_pfo"},
                                      {platform::kSecValueData, Object::data(std::string_view())}}),
            platform::errSecSuccess);
  // The item exists but its empty data reads as no value; the upsert must still find that item and
  // update it in place.
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), std::nullopt);
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue(Object("5"), "_pfo", kApp));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "5");
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(APMKeychainWrapperTest, ItemsSurviveWipingTheAppContainer) {
  ASSERT_TRUE(APMKeychainWrapper::upsertKeychainValue(Object("12"), "_pfo", kApp));
  // A new container stands for a reinstall, and the migration flag is reset as a relaunch would;
  // the item must still be found.
  env().useNewContainer();
  APMKeychainWrapper::resetMigrationForTesting();
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "12");
  APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", kApp);
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), std::nullopt);
  EXPECT_TRUE(items().empty());
}

TEST_F(APMKeychainWrapperTest, DataAttributesAreMigratedToStringsOnTheFirstReadOnly) {
  // Generic and account attributes are written as data, the form that the first read of a process
  // rewrites as strings.
  ASSERT_EQ(platform::Keychain().add({{platform::kSecClass, platform::kSecClassGenericPassword},
                                      {platform::kSecAttrService, kApp},
                                      {platform::kSecAttrGeneric, Object::data(std::string_view("_pfo"))},
                                      {platform::kSecAttrAccount, Object::data(std::string_view("_pfo"))},
                                      {platform::kSecValueData, Object::data(std::string_view("9"))}}),
            platform::errSecSuccess);
  EXPECT_TRUE(APMKeychainWrapper::isMigrationNeededForIdentifier("_pfo", kApp));
  // An empty app ID gives no query, so no migration is reported as needed.
  EXPECT_FALSE(APMKeychainWrapper::isMigrationNeededForIdentifier("_pfo", ""));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "9");
  // The first read migrated this item, so it no longer needs migrating, and the listing below
  // confirms that both attributes are now strings.
  EXPECT_FALSE(APMKeychainWrapper::isMigrationNeededForIdentifier("_pfo", kApp));
  auto all = items();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].get(platform::kSecAttrAccount)->isString());
  EXPECT_TRUE(all[0].get(platform::kSecAttrGeneric)->isString());

  // A second item of the old form is left as it is: the migration runs once per process.
  ASSERT_EQ(platform::Keychain().add({{platform::kSecClass, platform::kSecClassGenericPassword},
                                      {platform::kSecAttrService, kApp},
                                      {platform::kSecAttrGeneric, Object::data(std::string_view("_x"))},
                                      {platform::kSecAttrAccount, Object::data(std::string_view("_x"))},
                                      {platform::kSecValueData, Object::data(std::string_view("1"))}}),
            platform::errSecSuccess);
  // The read still finds the old-form item, but the migration already ran in this process, so the
  // item keeps its data attributes.
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_x", kApp), "1");
  EXPECT_TRUE(APMKeychainWrapper::isMigrationNeededForIdentifier("_x", kApp));
}

}  // namespace
