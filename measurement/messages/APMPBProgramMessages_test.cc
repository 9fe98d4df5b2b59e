// Script program messages against libprotobuf (same .proto files): every field of every message in
// both directions, literal entities with absent values, number literals kept bit for bit, nested
// statements, and programs nested deeper than the decoder follows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessageCases_test.h"
#include "measurement/messages/APMPBProgram.h"
#include "measurement/messages/APMPBRuntimeEntity.h"
#include "measurement/messages/APMPBVekActivities.h"
#include "measurement/messages/APMPBVekActivity.h"
#include "nano/NANOAccessors.h"
#include "program.nano.h"
#include "program.pb.h"

namespace {

using apmpb_test::bytesField;
using apmpb_test::doubleField;
using apmpb_test::varintField;

std::vector<apmpb_test::MessageCase> programCases() {
  using apmpb_test::messageCase;
  return {
      messageCase<APMPBProgram, apmpb::Program>("Program"),
      messageCase<APMPBVekActivities, apmpb::VekActivities>("VekActivities"),
      messageCase<APMPBVekActivity, apmpb::VekActivity>("VekActivity"),
      messageCase<APMPBRuntimeEntity, apmpb::RuntimeEntity>("RuntimeEntity"),
  };
}

TEST(APMPBProgramMessagesTest, DescriptorsAgreeWithNanopbAndCoverEveryMessage) {
  EXPECT_EQ(apmpb_test::checkDescriptors(programCases(), NANOLayouts_program, NANOLayouts_programCount), "");
}

TEST(APMPBProgramMessagesTest, EveryFieldRoundTripsThroughLibprotobuf) {
  for (const auto& c : programCases()) {
    for (int seed : {1, 2, 3, 4, 5}) {  // every entity kind
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      EXPECT_EQ(c.roundTrip(seed, 5), "");
    }
  }
}

// A literal without its value field reads as absent: the converter turns that into "", NaN or
// false, which is only possible when the message says "absent" rather than 0 or an empty string.
TEST(APMPBProgramMessagesTest, LiteralsWithoutValuesReadAsAbsent) {
  struct Case {
    const char* name;
    uint64_t kind;
    int32_t valueIndex;
  };
  const std::vector<Case> cases = {
      {"string", APMPBRuntimeEntity::kEntityString, APMPBRuntimeEntity::kStringValue},
      {"number", APMPBRuntimeEntity::kEntityNumber, APMPBRuntimeEntity::kNumberValue},
      {"boolean", APMPBRuntimeEntity::kEntityBoolean, APMPBRuntimeEntity::kBooleanValue},
      {"statement", APMPBRuntimeEntity::kEntityStatement, APMPBRuntimeEntity::kFunctionName},
      {"kind 0", 0, APMPBRuntimeEntity::kStringValue},
      {"kind 5", 5, APMPBRuntimeEntity::kStringValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entity = APMPBRuntimeEntity::initWithBuffer(varintField(1, c.kind));
    ASSERT_NE(entity, nullptr);
    EXPECT_TRUE(NANOHasField(entity, APMPBRuntimeEntity::kType));
    EXPECT_EQ(NANOGetInt32(entity, APMPBRuntimeEntity::kType), static_cast<int32_t>(c.kind));
    EXPECT_FALSE(NANOHasField(entity, c.valueIndex));
    EXPECT_EQ(NANOGetString(entity, APMPBRuntimeEntity::kStringValue), std::nullopt);
    EXPECT_EQ(NANOGetDouble(entity, APMPBRuntimeEntity::kNumberValue), 0.0);
    EXPECT_FALSE(NANOGetBool(entity, APMPBRuntimeEntity::kBooleanValue));
    EXPECT_TRUE(NANOGetArray<std::shared_ptr<APMPBRuntimeEntity>>(entity, APMPBRuntimeEntity::kValue).empty());
  }
  // No kind at all.
  auto none = APMPBRuntimeEntity::initWithBuffer(bytesField(4, "text"));
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(NANOHasField(none, APMPBRuntimeEntity::kType));
  EXPECT_EQ(NANOGetInt32(none, APMPBRuntimeEntity::kType), 0);
}

// Number literals travel as fixed 64-bit doubles and keep every bit: NaN, infinities, -0.0, the
// smallest subnormal and integers beyond 2^53.
TEST(APMPBProgramMessagesTest, NumberLiteralsKeepEveryBit) {
  const std::vector<double> values = {0.1,
                                      -0.0,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::denorm_min(),
                                      9007199254740993.0,
                                      -1.7976931348623157e308};
  for (double value : values) {
    SCOPED_TRACE(value);
    const std::string wire = varintField(1, APMPBRuntimeEntity::kEntityNumber) + doubleField(6, value);
    auto entity = APMPBRuntimeEntity::initWithBuffer(wire);
    ASSERT_NE(entity, nullptr);
    double read = NANOGetDouble(entity, APMPBRuntimeEntity::kNumberValue);
    EXPECT_EQ(memcmp(&read, &value, sizeof(double)), 0);
    EXPECT_EQ(apmpb_test::asString(entity->protoBuffer()), wire);

    auto built = std::make_shared<APMPBRuntimeEntity>();
    NANOSetInt32(built, APMPBRuntimeEntity::kType, APMPBRuntimeEntity::kEntityNumber);
    NANOSetDouble(built, APMPBRuntimeEntity::kNumberValue, value);
    apmpb::RuntimeEntity theirs;
    ASSERT_TRUE(theirs.ParseFromString(apmpb_test::asString(built->protoBuffer())));
    double parsed = theirs.number_value();
    EXPECT_EQ(memcmp(&parsed, &value, sizeof(double)), 0);
  }
}

// A program as the script runtime reads it: statements nested in statements keep their argument
// order, and activities their data, whether built here or by libprotobuf.
TEST(APMPBProgramMessagesTest, StatementsKeepTheirArgumentsInOrder) {
  auto literal = [](const std::string& text) {
    auto entity = std::make_shared<APMPBRuntimeEntity>();
    NANOSetInt32(entity, APMPBRuntimeEntity::kType, APMPBRuntimeEntity::kEntityString);
    NANOSetString(entity, APMPBRuntimeEntity::kStringValue, text);
    return entity;
  };
  auto statement = [](const std::string& name, const std::vector<std::shared_ptr<APMPBRuntimeEntity>>& args) {
    auto entity = std::make_shared<APMPBRuntimeEntity>();
    NANOSetInt32(entity, APMPBRuntimeEntity::kType, APMPBRuntimeEntity::kEntityStatement);
    NANOSetString(entity, APMPBRuntimeEntity::kFunctionName, name);
    NANOSetArray(entity, APMPBRuntimeEntity::kValue, args);
    return entity;
  };
  auto define = statement("define", {literal("rule"), statement("+", {literal("a"), literal("b")}), literal("c")});
  auto activity = std::make_shared<APMPBVekActivity>();
  NANOSetString(activity, APMPBVekActivity::kName, "rule");
  NANOSetArray(activity, APMPBVekActivity::kData,
               std::vector<std::shared_ptr<APMPBRuntimeEntity>>{statement("map", {}), literal("x")});
  auto activities = std::make_shared<APMPBVekActivities>();
  NANOSetArray(activities, APMPBVekActivities::kActivities,
               std::vector<std::shared_ptr<APMPBVekActivity>>{activity, activity});
  auto program = std::make_shared<APMPBProgram>();
  NANOSetArray(program, APMPBProgram::kInstructions, std::vector<std::shared_ptr<APMPBRuntimeEntity>>{define});
  NANOSetMessage(program, APMPBProgram::kVekActivities, activities);

  apmpb::Program theirs;
  ASSERT_TRUE(theirs.ParseFromString(apmpb_test::asString(program->protoBuffer())));
  ASSERT_EQ(theirs.instructions_size(), 1);
  const auto& top = theirs.instructions(0);
  EXPECT_EQ(top.function_name(), "define");
  ASSERT_EQ(top.value_size(), 3);
  EXPECT_EQ(top.value(0).string_value(), "rule");
  EXPECT_EQ(top.value(1).function_name(), "+");
  ASSERT_EQ(top.value(1).value_size(), 2);
  EXPECT_EQ(top.value(1).value(1).string_value(), "b");
  EXPECT_EQ(top.value(2).string_value(), "c");
  ASSERT_EQ(theirs.vek_activities().activities_size(), 2);
  EXPECT_EQ(theirs.vek_activities().activities(1).data(1).string_value(), "x");
  EXPECT_EQ(theirs.vek_activities().activities(0).data(0).value_size(), 0);

  auto back = APMPBProgram::initWithBuffer(theirs.SerializeAsString());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(nano_test::compareFields(*back, theirs), "");

  // A program with no instructions and no activities is an empty message.
  auto empty = APMPBProgram::initWithBuffer(std::string());
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(NANOHasField(empty, APMPBProgram::kVekActivities));
  EXPECT_EQ(apmpb_test::asString(empty->protoBuffer()), "");
}

// Statements nested `levels` deep (the innermost a string literal), as a program's one instruction.
std::string nestedProgram(int levels) {
  std::string entity = varintField(1, APMPBRuntimeEntity::kEntityString) + bytesField(4, "leaf");
  for (int i = 0; i < levels; ++i) {
    entity = varintField(1, APMPBRuntimeEntity::kEntityStatement) + bytesField(2, entity) +
             bytesField(3, "f");
  }
  return bytesField(1, entity);
}

int depthOf(std::shared_ptr<APMPBRuntimeEntity> entity) {
  int depth = 0;
  for (;;) {
    auto args = NANOGetArray<std::shared_ptr<APMPBRuntimeEntity>>(entity, APMPBRuntimeEntity::kValue);
    if (args.empty()) return depth;
    entity = args[0];
    ++depth;
  }
}

// The program comes from the network: nesting is followed to a sane depth and refused beyond the
// decoder's bound as a failed decode, never by exhausting the stack.
TEST(APMPBProgramMessagesTest, NestingIsFollowedToABoundAndRefusedBeyondIt) {
  const int followed = kNANOMaxNestingDepth - 2;  // the program and the instruction count too
  auto program = APMPBProgram::initWithBuffer(nestedProgram(followed));
  ASSERT_NE(program, nullptr);
  auto instructions = NANOGetArray<std::shared_ptr<APMPBRuntimeEntity>>(program, APMPBProgram::kInstructions);
  ASSERT_EQ(instructions.size(), 1u);
  EXPECT_EQ(depthOf(instructions[0]), followed);
  EXPECT_EQ(apmpb_test::asString(program->protoBuffer()), nestedProgram(followed));

  for (int levels : {kNANOMaxNestingDepth + 1, 3000}) {
    SCOPED_TRACE(levels);
    NANOOutputCapture output;
    EXPECT_EQ(APMPBProgram::initWithBuffer(nestedProgram(levels)), nullptr);
    EXPECT_NE(output.text().find("<ERROR> RuntimeEntity decoder failed: "), std::string::npos);
    EXPECT_NE(output.text().find("<ERROR> Program decoder failed: "), std::string::npos);
  }
}

}  // namespace
