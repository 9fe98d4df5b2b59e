#include "measurement/engine/APMMetadataBundle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"

namespace {

using Attributes = std::vector<std::shared_ptr<const APMUserAttribute>>;

std::shared_ptr<const APMUserAttribute> attribute(const std::string& name, int64_t value) {
  return APMUserAttribute::initWithOrigin("app", name, APMValue::initWithInt64(value), 1700000000.25);
}

std::shared_ptr<APMPBMeasurementBundle> bundleWithVersion(const std::string& version) {
  auto bundle = std::make_shared<APMPBMeasurementBundle>();
  NANOSetString(bundle, APMPBMeasurementBundle::kPlatform, "ios");
  NANOSetString(bundle, APMPBMeasurementBundle::kAppVersion, version);
  return bundle;
}

// Whatever the memo answers is the encoding of the whole bundle made afresh: the last one again
// only while the rest of the bundle and the attribute objects repeat.
TEST(APMMetadataMemoTest, AnswersTheFreshEncodingOfEveryBundle) {
  const Attributes first = {attribute("a", 1), attribute("b", 2)};
  const Attributes sameValuesNewObjects = {attribute("a", 1), attribute("b", 2)};
  const Attributes changedValue = {attribute("a", 1), attribute("b", 3)};
  struct Step {
    const char* name;
    std::string version;
    Attributes attributes;
  };
  const std::vector<Step> steps = {
      {"the first event", "1.0", first},
      {"the same inputs", "1.0", first},
      {"equal attributes in new objects", "1.0", sameValuesNewObjects},
      {"an attribute's value changed", "1.0", changedValue},
      {"another field of the bundle changed", "2.0", changedValue},
      {"no attributes", "2.0", {}},
      {"no attributes again", "2.0", {}},
      {"back to the first inputs", "1.0", first},
  };
  APMMetadataMemo memo;
  std::optional<int64_t> previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto fresh = bundleWithVersion(step.version);
    APMSetMetadataUserAttributes(*fresh, step.attributes, nullptr);
    const auto expected = APMEncodeMetadataBundle(*fresh);
    ASSERT_TRUE(expected);
    const auto answered = memo.encode(*bundleWithVersion(step.version), step.attributes, nullptr);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->bytes, expected->bytes);
    EXPECT_EQ(answered->fingerprint, expected->fingerprint);
    if (previous) {
      const bool sameBytesAsBefore = answered->fingerprint == *previous;
      const std::string name = step.name;
      EXPECT_EQ(sameBytesAsBefore, name == "the same inputs" || name == "equal attributes in new objects" ||
                                       name == "no attributes again");
    }
    previous = answered->fingerprint;
  }
}

}  // namespace
