// Audience definition messages against libprotobuf (same .proto files): every field of every
// message in both directions, the renaming the audience code does before storing a filter, the
// stored filter rows read back, and the values a filter must keep exactly (decimal text, enum
// values outside the tables, present but empty sub-filters).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audience.nano.h"
#include "audience.pb.h"
#include "measurement/messages/APMPBAudience.h"
#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBFilter.h"
#include "measurement/messages/APMPBMessageCases_test.h"
#include "measurement/messages/APMPBNumberFilter.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "measurement/messages/APMPBStringFilter.h"
#include "nano/NANOAccessors.h"

namespace {

using apmpb_test::bytesField;
using apmpb_test::varintField;

std::vector<apmpb_test::MessageCase> audienceCases() {
  using apmpb_test::messageCase;
  return {
      messageCase<APMPBAudience, apmpb::Audience>("Audience"),
      messageCase<APMPBEventFilter, apmpb::EventFilter>("EventFilter"),
      messageCase<APMPBPropertyFilter, apmpb::PropertyFilter>("PropertyFilter"),
      messageCase<APMPBFilter, apmpb::Filter>("Filter"),
      messageCase<APMPBNumberFilter, apmpb::NumberFilter>("NumberFilter"),
      messageCase<APMPBStringFilter, apmpb::StringFilter>("StringFilter"),
  };
}

TEST(APMPBAudienceMessagesTest, DescriptorsAgreeWithNanopbAndCoverEveryMessage) {
  EXPECT_EQ(apmpb_test::checkDescriptors(audienceCases(), NANOLayouts_audience, NANOLayouts_audienceCount),
            "");
}

TEST(APMPBAudienceMessagesTest, EveryFieldRoundTripsThroughLibprotobuf) {
  for (const auto& c : audienceCases()) {
    for (int seed : {1, 2, 3, 4, 5, 6, 7}) {  // every comparison and match type
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      EXPECT_EQ(c.roundTrip(seed, 3), "");
    }
  }
}

// The audience code's only writes: the event name, the parameter names (through the filters list
// set again) and the property name are replaced by their internal names, and the filter is
// serialised for its row. Everything else must survive unchanged.
TEST(APMPBAudienceMessagesTest, RenamedFiltersSerialiseAsLibprotobufWouldWithTheSameNames) {
  apmpb::Audience theirs;
  nano_test::fillEveryField(&theirs, 2, 4);
  ASSERT_GT(theirs.event_filters_size(), 0);
  ASSERT_GT(theirs.event_filters(0).filters_size(), 1);
  auto audience = APMPBAudience::initWithBuffer(theirs.SerializeAsString());
  ASSERT_NE(audience, nullptr);

  auto eventFilters = NANOGetArray<std::shared_ptr<APMPBEventFilter>>(audience, APMPBAudience::kEventFilters);
  ASSERT_EQ(static_cast<int>(eventFilters.size()), theirs.event_filters_size());
  auto eventFilter = eventFilters[0];
  NANOSetString(eventFilter, APMPBEventFilter::kEventName, "_iap");
  auto params = NANOGetArray<std::shared_ptr<APMPBFilter>>(eventFilter, APMPBEventFilter::kFilters);
  ASSERT_GT(params.size(), 1u);
  NANOSetString(params[1], APMPBFilter::kParamName, "_ev");
  NANOSetArray(eventFilter, APMPBEventFilter::kFilters, params);

  auto propertyFilters =
      NANOGetArray<std::shared_ptr<APMPBPropertyFilter>>(audience, APMPBAudience::kPropertyFilters);
  ASSERT_FALSE(propertyFilters.empty());
  auto propertyFilter = propertyFilters[0];
  NANOSetString(propertyFilter, APMPBPropertyFilter::kPropertyName, "_ldl");

  apmpb::EventFilter expectedEvent = theirs.event_filters(0);
  expectedEvent.set_event_name("_iap");
  expectedEvent.mutable_filters(1)->set_param_name("_ev");
  EXPECT_EQ(apmpb_test::asString(eventFilter->protoBuffer()), expectedEvent.SerializeAsString());
  apmpb::PropertyFilter expectedProperty = theirs.property_filters(0);
  expectedProperty.set_property_name("_ldl");
  EXPECT_EQ(apmpb_test::asString(propertyFilter->protoBuffer()), expectedProperty.SerializeAsString());

  // The audience itself is unchanged: getters hand out copies.
  EXPECT_EQ(apmpb_test::asString(audience->protoBuffer()), theirs.SerializeAsString());
}

// A stored filter row is parsed again for its three flags; one that no longer parses reads as no
// filter.
TEST(APMPBAudienceMessagesTest, StoredFilterRowsReadTheirFlags) {
  struct Case {
    const char* name;
    std::string row;
    bool parses, dynamic, sequence, sessionScoped;
  };
  const std::string eventFlags = varintField(6, 1) + varintField(8, 1);
  const std::vector<Case> cases = {
      {"event flags", varintField(1, 3) + bytesField(2, "_vs") + eventFlags, true, true, false, true},
      {"no flags", varintField(1, 3) + bytesField(2, "_vs"), true, false, false, false},
      {"sequence", varintField(7, 1), true, false, true, false},
      {"empty row", "", true, false, false, false},
      {"truncated", varintField(1, 3) + bytesField(2, "_vs").substr(0, 3), false, false, false, false},
      {"wrong wire type", bytesField(1, "x"), false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NANOOutputCapture output;
    auto filter = APMPBEventFilter::initWithBuffer(c.row);
    ASSERT_EQ(filter != nullptr, c.parses);
    EXPECT_EQ(NANOGetBool(filter, APMPBEventFilter::kDynamic), c.dynamic);
    EXPECT_EQ(NANOGetBool(filter, APMPBEventFilter::kSequence), c.sequence);
    EXPECT_EQ(NANOGetBool(filter, APMPBEventFilter::kSessionScoped), c.sessionScoped);
    if (!c.parses) {
      EXPECT_NE(output.text().find("<ERROR> EventFilter decoder failed: "), std::string::npos);
    }
  }
}

// Values a filter must keep exactly as sent: decimal text (which is compared as decimal numbers,
// never through a double), match and comparison types outside the tables (7 matches nothing, 5 is
// invalid), an empty expression list entry, and case_sensitive NO versus absent.
TEST(APMPBAudienceMessagesTest, FilterValuesAreKeptExactly) {
  const std::string numberFilter = varintField(1, 5) + varintField(2, 0) +
                                   bytesField(3, "12345678901234567890.000000000000000001") +
                                   bytesField(4, "-0") + bytesField(5, "1e400");
  const std::string stringFilter = varintField(1, 7) + bytesField(2, "^A.*") + varintField(3, 0) +
                                   bytesField(4, "") + bytesField(4, "B") + bytesField(4, "b");
  const std::string wire = bytesField(1, stringFilter) + bytesField(2, numberFilter) +
                           varintField(3, 1) + bytesField(4, "value");
  auto filter = APMPBFilter::initWithBuffer(wire);
  ASSERT_NE(filter, nullptr);

  auto number = NANOGetMessage<APMPBNumberFilter>(filter, APMPBFilter::kNumberFilter);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(NANOGetInt32(number, APMPBNumberFilter::kComparisonType), 5);
  EXPECT_TRUE(NANOHasField(number, APMPBNumberFilter::kMatchAsFloat));
  EXPECT_FALSE(NANOGetBool(number, APMPBNumberFilter::kMatchAsFloat));
  EXPECT_EQ(NANOGetString(number, APMPBNumberFilter::kComparisonValue),
            "12345678901234567890.000000000000000001");
  EXPECT_EQ(NANOGetString(number, APMPBNumberFilter::kMinComparisonValue), "-0");
  EXPECT_EQ(NANOGetString(number, APMPBNumberFilter::kMaxComparisonValue), "1e400");

  auto string = NANOGetMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter);
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(NANOGetInt32(string, APMPBStringFilter::kMatchType), 7);
  EXPECT_TRUE(NANOHasField(string, APMPBStringFilter::kCaseSensitive));
  EXPECT_EQ(NANOGetArray<std::string>(string, APMPBStringFilter::kExpressionList),
            (std::vector<std::string>{"", "B", "b"}));
  EXPECT_TRUE(NANOGetBool(filter, APMPBFilter::kComplement));

  // Byte for byte back. libprotobuf keeps the out-of-table types as unknown fields (written after
  // the known ones); parsed by us, its bytes give ours again.
  const std::string ours = apmpb_test::asString(filter->protoBuffer());
  EXPECT_EQ(ours, wire);
  apmpb::Filter theirs;
  ASSERT_TRUE(theirs.ParseFromString(ours));
  EXPECT_FALSE(theirs.number_filter().has_comparison_type());
  EXPECT_FALSE(theirs.string_filter().has_match_type());
  EXPECT_EQ(theirs.number_filter().comparison_value(), "12345678901234567890.000000000000000001");
  auto again = APMPBFilter::initWithBuffer(theirs.SerializeAsString());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(apmpb_test::asString(again->protoBuffer()), wire);
}

// A property filter's filter, and a filter's sub-filters, present but empty on the wire are
// present after parsing (the validity rules tell "present and invalid" from "absent").
TEST(APMPBAudienceMessagesTest, EmptySubMessagesStayPresent) {
  const std::string wire = varintField(1, 0) + bytesField(2, "level") + bytesField(3, "");
  auto property = APMPBPropertyFilter::initWithBuffer(wire);
  ASSERT_NE(property, nullptr);
  EXPECT_TRUE(NANOHasField(property, APMPBPropertyFilter::kFilterId));
  EXPECT_EQ(NANOGetInt32(property, APMPBPropertyFilter::kFilterId), 0);
  ASSERT_TRUE(NANOHasField(property, APMPBPropertyFilter::kFilter));
  auto filter = NANOGetMessage<APMPBFilter>(property, APMPBPropertyFilter::kFilter);
  ASSERT_NE(filter, nullptr);
  EXPECT_FALSE(NANOHasField(filter, APMPBFilter::kStringFilter));
  EXPECT_FALSE(NANOHasField(filter, APMPBFilter::kNumberFilter));
  EXPECT_EQ(apmpb_test::asString(property->protoBuffer()), wire);

  // An event filter whose count filter and one parameter filter are empty messages.
  const std::string event = varintField(1, 2) + bytesField(2, "_e") + bytesField(3, "") +
                            bytesField(3, bytesField(4, "p")) + bytesField(5, "");
  auto eventFilter = APMPBEventFilter::initWithBuffer(event);
  ASSERT_NE(eventFilter, nullptr);
  EXPECT_TRUE(NANOHasField(eventFilter, APMPBEventFilter::kEventCountFilter));
  auto params = NANOGetArray<std::shared_ptr<APMPBFilter>>(eventFilter, APMPBEventFilter::kFilters);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_FALSE(NANOHasField(params[0], APMPBFilter::kParamName));
  EXPECT_EQ(NANOGetString(params[1], APMPBFilter::kParamName), "p");
  EXPECT_EQ(apmpb_test::asString(eventFilter->protoBuffer()), event);
}

}  // namespace
