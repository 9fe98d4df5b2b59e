#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "measurement/storage/APMDatabase_test_util.h"

namespace {

using platform::Error;
using platform::Object;

class APMDatabaseODMValuesTest : public apm_database_test::DatabaseTest {};

TEST_F(APMDatabaseODMValuesTest, ValuesKeepAtMostTenNames) {
  Error error;
  EXPECT_EQ(db().ODMValueWithName("odm1_value", &error), std::optional<std::optional<APMDatabase::Record>>(
                                                             std::optional<APMDatabase::Record>()));
  ASSERT_TRUE(db().updateODMValue("abc", "odm1_value", 1700000000.5, &error)) << error.description();
  auto row = db().ODMValueWithName("odm1_value", &error);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->at("value"), Object("abc"));
  EXPECT_EQ((*row)->at("set_timestamp"), Object::number(1700000000.5));
  EXPECT_EQ((*row)->at("rowid"), Object::integer(1));

  for (int i = 0; i < 9; ++i) ASSERT_TRUE(db().updateODMValue("v", "n" + std::to_string(i), 1, nullptr));
  EXPECT_FALSE(db().updateODMValue("v", "eleventh", 1, &error));
  EXPECT_EQ(description(error), "Failed to insert data type. Table is full");
  EXPECT_TRUE(db().updateODMValue("new", "odm1_value", 2, nullptr));
  ASSERT_TRUE(db().deleteODMValueWithName("odm1_value", nullptr));
  EXPECT_EQ(shell("SELECT count(*) FROM odm_values;"), "9\n");

  struct Case {
    std::function<bool(Error*)> call;
    const char* description;
  };
  const Case cases[] = {
      {[&](Error* e) { return db().ODMValueWithName("", e).has_value(); }, "Received ODM value with empty name for query"},
      {[&](Error* e) { return db().updateODMValue("", "n", 1, e); }, "Received empty ODM value for update"},
      {[&](Error* e) { return db().updateODMValue("v", "", 1, e); }, "Received ODM value with empty name for update"},
      {[&](Error* e) { return db().deleteODMValueWithName("", e); }, "Received ODM value with empty name for delete"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(description(error), c.description);
  }
}

}  // namespace
