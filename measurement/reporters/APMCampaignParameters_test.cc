/*
 * Checks campaign attribution against a table of opened URLs and extras, then checks the
 * event-time rule, and then the validity and key-lookup functions on their own. Each table row
 * gives the expected outcome. For attributed rows it also gives the event name, the parameters and
 * the "_vbraid" value. When a record is expected, the row gives its fields as read back after the
 * record is serialized and parsed through the generated upload message. Rows rely on defaults:
 * click identifiers allowed, outcome attributed, event name "_cmp", no record.
 */
#include "measurement/reporters/APMCampaignParameters.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "upload.pb.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Fields expected in the parsed record. The optional strings stand for presence, so an absent
// field and an empty one are told apart.
struct ExpectedInfo {
  std::optional<std::string> vclid = {};
  std::optional<std::string> vbraid = {};
  std::optional<std::string> zubSource = {};
  int64_t timestamp = 0;
  std::vector<std::pair<std::string, std::string>> entries = {};
};

// One row of the table. Fields left out take the defaults given here, so most rows state only
// their query and the parameters they expect.
struct Case {
  std::string name = {};
  std::optional<std::string> query = {};
  Dictionary extra = {};
  bool allowClickID = true;
  std::optional<platform::Number> click = {};
  APMCampaignOutcome outcome = APMCampaignOutcome::kAttributed;
  std::string eventName = "_cmp";
  Dictionary parameters = {};
  std::optional<ExpectedInfo> info = {};
  std::optional<std::string> vbraid = {};
};

// The given event time and the same instant in milliseconds. First open is passed as 0, so the
// event time and the record time must equal these.
constexpr double kEventTime = 1767225600.25;
constexpr int64_t kEventMillis = 1767225600250;

TEST(APMCampaignParametersTest, TableOfOpenedURLs) {
  // Rows worth tracing follow. "zub_x=" passes validity by its prefix, but the empty value yields
  // no parameter, so only "click_timestamp" remains and no record is built. "%ZZ" fails decoding
  // to an empty value, so "utm_source=%ZZ&utm_medium=m%2" has no non-empty required key and is
  // invalid. With permission denied, a string "vclid" from the extras is removed while "vbraid"
  // stays and still makes a record. The "zub_source" row expects its entries in the order the
  // parameter map yields them.
  const std::vector<Case> cases = {
      {.name = "source and medium", .query = "utm_source=a&utm_medium=b",
       .parameters = {{"source", Object("a")}, {"medium", Object("b")}}},
      {.name = "only utm_content is no campaign", .query = "utm_content=c", .outcome = APMCampaignOutcome::kInvalid},
      {.name = "no query, no extras", .query = std::nullopt, .outcome = APMCampaignOutcome::kEmptyQuery},
      {.name = "an empty query", .query = "", .outcome = APMCampaignOutcome::kEmptyQuery},
      {.name = "only empty pieces", .query = "&&", .outcome = APMCampaignOutcome::kEmptyQuery},
      {.name = "a required key with an empty value", .query = "utm_source=&utm_content=c",
       .outcome = APMCampaignOutcome::kInvalid},
      {.name = "an empty zub_ value passes but yields nothing", .query = "zub_x=", .click = platform::Number::int64(7),
       .parameters = {{"click_timestamp", Object::integer(7)}}},
      {.name = "first occurrence wins", .query = "utm_source=first&utm_source=second&utm_medium=m",
       .parameters = {{"source", Object("first")}, {"medium", Object("m")}}},
      {.name = "plus and percent decoding", .query = "utm_campaign=spring+sale%21&utm_term=caf%C3%A9%2Bbar",
       .parameters = {{"campaign", Object("spring sale!")}, {"term", Object("caf\xC3\xA9+bar")}}},
      {.name = "a bad escape gives an empty value, which is dropped", .query = "utm_source=%ZZ&utm_medium=m%2",
       .outcome = APMCampaignOutcome::kInvalid},
      {.name = "bad escape beside a good key", .query = "utm_source=%ZZ&utm_id=42",
       .parameters = {{"campaign_id", Object("42")}}},
      {.name = "unknown keys dropped, every table key renamed",
       .query = "foo=bar&utm_creative_format=f&utm_marketing_tactic=t&utm_source_platform=p&cis=c&aclid=a&anid=n"
                "&cp1=1&sfmc_id=s&utm_content=x",
       .parameters = {{"creative_format", Object("f")}, {"marketing_tactic", Object("t")},
                      {"source_platform", Object("p")}, {"_cis", Object("c")}, {"aclid", Object("a")},
                      {"anid", Object("n")}, {"cp1", Object("1")}, {"sfmc_id", Object("s")},
                      {"content", Object("x")}}},
      {.name = "click IDs removed without permission", .query = "vclid=V&utm_source=s&rclid=R&srsltid=S",
       .allowClickID = false, .parameters = {{"source", Object("s")}}},
      {.name = "click IDs kept with permission", .query = "vclid=V&utm_source=s&rclid=R&srsltid=S",
       .parameters = {{"source", Object("s")}, {"vclid", Object("V")}, {"rclid", Object("R")}, {"srsltid", Object("S")}},
       .info = ExpectedInfo{.vclid = "V", .timestamp = kEventMillis}},
      {.name = "only vbraid", .query = "vbraid=B",
       .parameters = {{"vbraid", Object("B")}},
       .info = ExpectedInfo{.vbraid = "B", .timestamp = kEventMillis}, .vbraid = "B"},
      {.name = "_cc the number 1 names _cmpx", .query = "utm_source=s", .extra = {{"_cc", Object::integer(1)}},
       .eventName = "_cmpx", .parameters = {{"source", Object("s")}, {"_cc", Object::integer(1)}}},
      {.name = "_cc the string 1 is dropped", .query = "utm_source=s", .extra = {{"_cc", Object("1")}},
       .parameters = {{"source", Object("s")}}},
      {.name = "_cc another number keeps _cmp", .query = "utm_source=s", .extra = {{"_cc", Object::integer(3600000)}},
       .parameters = {{"source", Object("s")}, {"_cc", Object::integer(3600000)}}},
      {.name = "zub_source fills field 2 and an entry", .query = "zub_source=z&zub_k=v",
       .parameters = {{"zub_source", Object("z")}, {"zub_k", Object("v")}},
       .info = ExpectedInfo{.zubSource = "z", .timestamp = kEventMillis, .entries = {{"zub_k", "v"}, {"zub_source", "z"}}}},
      {.name = "a query key replaces an extra string", .query = "cis=query&utm_source=s",
       .extra = {{"cis", Object("ddp")}}, .parameters = {{"_cis", Object("query")}, {"source", Object("s")}}},
      {.name = "extra strings alone make a campaign", .query = std::nullopt,
       .extra = {{"utm_source", Object("(not set)")}, {"utm_medium", Object("(not set)")}, {"_cc", Object::integer(1)}},
       .eventName = "_cmpx",
       .parameters = {{"source", Object("(not set)")}, {"medium", Object("(not set)")}, {"_cc", Object::integer(1)}}},
      {.name = "a numeric click ID never bypasses the permission check", .query = "utm_source=s",
       .extra = {{"vclid", Object::integer(99)}, {"rclid", Object::integer(98)}}, .allowClickID = false,
       .parameters = {{"source", Object("s")}}},
      {.name = "numeric click IDs are refused even with permission", .query = "utm_source=s",
       .extra = {{"vclid", Object::integer(99)}, {"vbraid", Object::integer(97)}},
       .parameters = {{"source", Object("s")}}},
      {.name = "a string click ID from the extras obeys the permission", .query = "utm_source=s",
       .extra = {{"vclid", Object("E")}, {"vbraid", Object("W")}}, .allowClickID = false,
       .parameters = {{"source", Object("s")}, {"vbraid", Object("W")}},
       .info = ExpectedInfo{.vbraid = "W", .timestamp = kEventMillis}, .vbraid = "W"},
      {.name = "a numeric zub_ extra becomes an entry", .query = "utm_source=s", .extra = {{"zub_n", Object::integer(5)}},
       .parameters = {{"source", Object("s")}, {"zub_n", Object::integer(5)}},
       .info = ExpectedInfo{.timestamp = kEventMillis, .entries = {{"zub_n", "5"}}}},
      {.name = "values of other kinds are dropped", .query = "utm_source=s",
       .extra = {{"arr", Object(platform::Array{Object("x")})}},
       .parameters = {{"source", Object("s")}}},
  };
  for (const auto& c : cases) {
    // Names the failing row in each assertion message.
    SCOPED_TRACE(c.name);
    const auto result = APMCampaignAttributionFromQuery(c.query, c.click, kEventTime, c.extra, 0, c.allowClickID);
    ASSERT_EQ(result.outcome, c.outcome);
    // Invalid and empty outcomes carry no event, so only the outcome is compared.
    if (c.outcome != APMCampaignOutcome::kAttributed) continue;
    EXPECT_EQ(result.eventName, c.eventName);
    // Both maps are wrapped as objects so that one equality compares every key and value.
    EXPECT_EQ(Object(result.eventParameters), Object(c.parameters));
    EXPECT_DOUBLE_EQ(result.eventTimestamp, kEventTime);
    EXPECT_EQ(result.vbraid, c.vbraid);
    // A record must exist exactly when the row expects one.
    ASSERT_EQ(result.campaignInfo != nullptr, c.info.has_value());
    if (!c.info) continue;
    // The record is checked as serialized bytes parsed by the generated message type, so the field
    // numbering is tested as well as the values.
    const auto bytes = result.campaignInfo->protoBuffer();
    ASSERT_TRUE(bytes);
    apmpb::AdCampaignInfo info;
    ASSERT_TRUE(info.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
    // The has_ checks turn an unset field into none, matching the optional expectations.
    EXPECT_EQ(info.has_vclid() ? std::optional<std::string>(info.vclid()) : std::nullopt, c.info->vclid);
    EXPECT_EQ(info.has_vbraid() ? std::optional<std::string>(info.vbraid()) : std::nullopt, c.info->vbraid);
    EXPECT_EQ(info.has_zub_source() ? std::optional<std::string>(info.zub_source()) : std::nullopt, c.info->zubSource);
    EXPECT_EQ(info.timestamp(), c.info->timestamp);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : info.deep_link_zub_params()) entries.emplace_back(entry.key(), entry.value());
    EXPECT_EQ(entries, c.info->entries);
    // The record built here sets none of these other fields of the message.
    EXPECT_FALSE(info.has_field_5() || info.has_field_8() || info.market_referrer_zub_params_size());
  }
}

// The event time is the later of the first-open time, converted from milliseconds, and the given
// time.
TEST(APMCampaignParametersTest, EventTimeIsTheLaterOfFirstOpenAndTheGivenTime) {
  // First open after the given time: the campaign (and its record) takes the first-open time.
  auto result = APMCampaignAttributionFromQuery("vbraid=B", std::nullopt, 1000.5, {}, 2000250, true);
  ASSERT_EQ(result.outcome, APMCampaignOutcome::kAttributed);
  EXPECT_DOUBLE_EQ(result.eventTimestamp, 2000.25);
  apmpb::AdCampaignInfo info;
  const auto bytes = result.campaignInfo->protoBuffer();
  ASSERT_TRUE(info.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  EXPECT_EQ(info.timestamp(), 2000250);
  // First open before it: the given time.
  result = APMCampaignAttributionFromQuery("utm_source=s", std::nullopt, 3000.75, {}, 2000250, true);
  EXPECT_DOUBLE_EQ(result.eventTimestamp, 3000.75);
}

TEST(APMCampaignParametersTest, ValidityTest) {
  // "sfmc_id" is a required key with a non-empty value.
  EXPECT_TRUE(APMIsValidCampaignURLParamDictionary({{"sfmc_id", Object("x")}}));
  // The bare prefix with an empty value is enough.
  EXPECT_TRUE(APMIsValidCampaignURLParamDictionary({{"zub_", Object("")}}));
  // An empty required value does not count, and "utm_term" is not required.
  EXPECT_FALSE(APMIsValidCampaignURLParamDictionary({{"utm_campaign", Object("")}, {"utm_term", Object("t")}}));
  // The prefix match is case-sensitive.
  EXPECT_FALSE(APMIsValidCampaignURLParamDictionary({{"ZUB_x", Object("v")}}));
  EXPECT_FALSE(APMIsValidCampaignURLParamDictionary({}));
  EXPECT_EQ(APMCampaignParameterNameForQueryKey("utm_id"), "campaign_id");
  EXPECT_EQ(APMCampaignParameterNameForQueryKey("cis"), "_cis");
  // "zub_" keys have no table name; attribution keeps them under their own name.
  EXPECT_FALSE(APMCampaignParameterNameForQueryKey("zub_x"));
}

}  // namespace
