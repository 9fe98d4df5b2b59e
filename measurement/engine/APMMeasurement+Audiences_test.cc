// Audiences through the engine's real path: a configuration with ten audiences arrives through the
// configuration fetch, a scripted day of events and user properties goes through the pipeline on
// the manual clock, and the uploads reach the local server, where libprotobuf decodes the audience
// results of every bundle.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <string>

#include "measurement/engine/APMBundleBuilder.h"
#include "measurement/engine/APMUploadTestSupport.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMSqliteStore.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/file_system.h"
#include "tests/support/http_server.h"

namespace apm_upload_test {
namespace {

using platform::Object;
using vlx::test::HttpRequest;
using vlx::test::HttpResponse;

apmpb::NumberFilter number(int type, const std::string& value) {
  apmpb::NumberFilter filter;
  filter.set_comparison_type(static_cast<apmpb::NumberFilterComparisonType>(type));
  filter.set_comparison_value(value);
  return filter;
}

apmpb::StringFilter text(int type, const std::string& expression, bool caseSensitive = false) {
  apmpb::StringFilter filter;
  filter.set_match_type(static_cast<apmpb::StringFilterMatchType>(type));
  filter.set_expression(expression);
  if (caseSensitive) filter.set_case_sensitive(true);
  return filter;
}

struct EventFilterShape {
  int id;
  std::string name;
  std::vector<apmpb::Filter> parameters = {};
  std::optional<apmpb::NumberFilter> count = std::nullopt;
  bool sessionScoped = false, dynamic = false, sequence = false;
};

apmpb::Filter parameter(const std::string& name, const apmpb::NumberFilter& filter) {
  apmpb::Filter result;
  result.set_param_name(name);
  *result.mutable_number_filter() = filter;
  return result;
}

apmpb::Filter parameter(const std::string& name, const apmpb::StringFilter& filter, bool complement = false) {
  apmpb::Filter result;
  result.set_param_name(name);
  *result.mutable_string_filter() = filter;
  if (complement) result.set_complement(true);
  return result;
}

void addEventFilter(apmpb::Audience* audience, const EventFilterShape& shape) {
  auto* filter = audience->add_event_filters();
  filter->set_filter_id(shape.id);
  filter->set_event_name(shape.name);
  for (const auto& p : shape.parameters) *filter->add_filters() = p;
  if (shape.count) *filter->mutable_event_count_filter() = *shape.count;
  if (shape.sessionScoped) filter->set_session_scoped(true);
  if (shape.dynamic) filter->set_dynamic(true);
  if (shape.sequence) filter->set_sequence(true);
}

template <typename Filter>
void addPropertyFilter(apmpb::Audience* audience, int id, const std::string& name, const Filter& filter,
                       bool dynamic = false, bool sessionScoped = false) {
  auto* property = audience->add_property_filters();
  property->set_filter_id(id);
  property->set_property_name(name);
  if constexpr (std::is_same_v<Filter, apmpb::NumberFilter>) {
    *property->mutable_filter()->mutable_number_filter() = filter;
  } else {
    *property->mutable_filter()->mutable_string_filter() = filter;
  }
  if (dynamic) property->set_dynamic(true);
  if (sessionScoped) property->set_session_scoped(true);
}

// Ten audiences of every kind.
apmpb::MeasurementConfig configWithTenAudiences() {
  apmpb::MeasurementConfig config;
  config.set_version(1);
  config.set_kvq_app_id(vlx::test::kTestAppID);
  // Uploads happen when the day's script asks for them, not by the upload timer.
  auto* interval = config.add_settings();
  interval->set_name("measurement.upload.interval");
  interval->set_value("86400000");
  auto add = [&](int id) {
    auto* audience = config.add_audiences();
    audience->set_audience_id(id);
    return audience;
  };
  // 1: simple, any tutorial_complete.
  addEventFilter(add(1), {0, "tutorial_complete"});
  // 2: more than two level_up events in the app's lifetime.
  addEventFilter(add(2), {0, "level_up", {}, number(2, "2")});
  // 3: a purchase between 10 and 100 in USD or EUR.
  {
    apmpb::NumberFilter between;
    between.set_comparison_type(apmpb::NUMBER_FILTER_COMPARISON_TYPE_BETWEEN);
    between.set_min_comparison_value("10");
    between.set_max_comparison_value("100");
    apmpb::StringFilter currencies;
    currencies.set_match_type(apmpb::STRING_FILTER_MATCH_TYPE_IN_LIST);
    currencies.add_expression_list("USD");
    currencies.add_expression_list("EUR");
    addEventFilter(add(3), {0, "purchase", {parameter("value", between), parameter("currency", currencies)}});
  }
  // 4: searches for shoes, by an ICU-only regular expression.
  addEventFilter(add(4), {0, "search", {parameter("term", text(1, "^\\p{L}+ (?<=g )shoes$"))}});
  // 5: a sequence, add_to_cart then checkout.
  {
    auto* audience = add(5);
    addEventFilter(audience, {0, "add_to_cart", {}, std::nullopt, false, false, true});
    addEventFilter(audience, {1, "checkout", {}, std::nullopt, false, false, true});
  }
  // 6: dynamic property, VIP level above 3 (can turn false again).
  addPropertyFilter(add(6), 0, "vip_level", number(2, "3"), /*dynamic=*/true);
  // 7: property, favourite team, case-insensitive.
  addPropertyFilter(add(7), 0, "favorite_team", text(5, "Lions"));
  // 8: session-scoped, a second video_ad in the same session.
  addEventFilter(add(8), {0, "video_ad", {}, number(2, "1"), /*sessionScoped=*/true});
  // 9: session-scoped property, on a trial plan.
  addPropertyFilter(add(9), 0, "plan", text(5, "trial"), false, /*sessionScoped=*/true);
  // 10: mixed: a share not by mail, and younger than 18 (dynamic).
  {
    auto* audience = add(10);
    addEventFilter(audience, {0, "share", {parameter("method", text(4, "mail"), /*complement=*/true)}});
    addPropertyFilter(audience, 1, "age", number(1, "18"), /*dynamic=*/true);
  }
  // One invalid audience is skipped alone.
  addEventFilter(add(-4), {0, "never"});
  return config;
}

// One audience's leaf result in a compact form: "new" or "changed"/"same", and the bits of the
// current (and previous) data, e.g. "new 0:T 1:F".
std::string describe(const apmpb::ResultData& data) {
  std::string text;
  for (int word = 0; word < data.status_size(); ++word) {
    for (int bit = 0; bit < 64; ++bit) {
      if (!(data.status(word) >> bit & 1)) continue;
      const bool isTrue = word < data.results_size() && (data.results(word) >> bit & 1);
      text += " " + std::to_string(word * 64 + bit) + (isTrue ? ":T" : ":F");
    }
  }
  return text;
}

std::string describe(const apmpb::AudienceLeafFilterResult& leaf) {
  std::string text = leaf.new_audience() ? "new" : (leaf.has_previous_data() ? "changed" : "same");
  text += describe(leaf.current_data());
  if (leaf.has_previous_data()) text += " was" + describe(leaf.previous_data());
  return text;
}

class AudienceDayTest : public UploadTest {
 protected:
  void SetUp() override {
    server().setHandler([this](const HttpRequest& request) {
      if (request.path.rfind("/config/app/", 0) == 0) {
        return HttpResponse::withStatus(200, configWithTenAudiences().SerializeAsString());
      }
      return HttpResponse::withStatus(204);
    });
    ASSERT_NO_FATAL_FAILURE(UploadTest::SetUp());
    const size_t before = answers_.count();
    onWorker([this] { engine_->fetchRemoteConfig(); });
    await(before + 1);
  }

  // Moves the clock forward to the next `hour`:00 of the day (UTC).
  void advanceTo(int hour) {
    double target = std::floor(platform::now() / 86400) * 86400 + hour * 3600;
    if (target <= platform::now()) target += 86400;
    ASSERT_TRUE(fastForwardBy(target - platform::now()));
  }
  void event(const std::string& name, const platform::Dictionary& parameters = {}) {
    log(makeEvent(name, parameters));
    ASSERT_TRUE(fastForwardBy(60));
  }
  void sessionStart() {
    log(makeEvent("_s", {}, "auto"));
    ASSERT_TRUE(fastForwardBy(60));
  }
  void property(const std::string& name, const Object& value) {
    const auto attribute =
        APMUserAttribute::initWithOrigin("app", name, APMValue::valueFromObject(value), platform::now());
    ASSERT_TRUE(attribute) << name;
    onWorker([&] { engine_->setUserAttributeOnWorkerQueue(attribute); });
  }
  // Uploads what is left and waits for the answers, then reads every bundle the server received
  // since the last call: each audience's latest leaf is kept, and each leaf is checked against the
  // one before it (a new audience has no previous data; an unchanged one neither; a changed one
  // carries what was reported last as its previous data).
  std::map<int, std::string> checkpoint() {
    uploadNow();
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(runUntilIdle());
      const size_t before = answers_.count();
      if (!engine_->isNetworkRequestPending()) break;
      EXPECT_TRUE(answers_.waitFor(before + 1));
    }
    const auto batches = uploads();
    for (size_t b = batchesRead_; b < batches.size(); ++b) {
      for (const auto& bundle : batches[b].bundles()) {
        for (const auto& leaf : bundle.audience_evaluation_results()) {
          SCOPED_TRACE("audience " + std::to_string(leaf.audience_id()) + ": " + describe(leaf));
          const auto last = lastReported_.find(leaf.audience_id());
          if (leaf.new_audience()) {
            EXPECT_FALSE(leaf.has_previous_data());
          } else if (last == lastReported_.end()) {
            ADD_FAILURE() << "not new, but never reported before";
          } else if (leaf.has_previous_data()) {
            EXPECT_EQ(leaf.previous_data().SerializeAsString(), last->second.SerializeAsString());
            EXPECT_NE(leaf.current_data().SerializeAsString(), last->second.SerializeAsString());
          } else {
            EXPECT_EQ(leaf.current_data().SerializeAsString(), last->second.SerializeAsString());
          }
          lastReported_[leaf.audience_id()] = leaf.current_data();
          latest_[leaf.audience_id()] = (leaf.new_audience() ? "new" : "") + describe(leaf.current_data());
          ++leaves_;
        }
      }
    }
    batchesRead_ = batches.size();
    return latest_;
  }

  size_t batchesRead_ = 0;
  size_t leaves_ = 0;
  std::map<int, apmpb::ResultData> lastReported_;
  std::map<int, std::string> latest_;
};

TEST_F(AudienceDayTest, TenAudiencesOverAScriptedDayTravelInTheBundlesWithTheirPreviousResults) {
  // The definitions are stored one row per filter, under the valid audiences only.
  EXPECT_EQ(shell("SELECT count(*), count(DISTINCT audience_id) FROM event_filters;"), "8|7\n");
  EXPECT_EQ(shell("SELECT group_concat(property_name) FROM (SELECT property_name FROM property_filters ORDER BY 1);"),
            "age,favorite_team,plan,vip_level\n");
  EXPECT_EQ(count(6009), 1u);

  // Morning: the user properties, a session, then the first events.
  advanceTo(8);
  property("vip_level", Object::integer(5));
  property("favorite_team", Object("LIONS"));
  property("plan", Object("trial"));
  property("age", Object::integer(30));
  sessionStart();
  event("tutorial_complete");
  event("level_up");
  event("level_up");
  event("purchase", {{"value", Object::number(49.99)}, {"currency", Object("usd")}});
  event("search", {{"term", Object("running shoes")}});
  event("add_to_cart");
  event("video_ad");
  event("video_ad");
  event("share", {{"method", Object("email")}});
  const std::map<int, std::string> morning = {
      {1, " 0:T"}, {2, " 0:F"}, {3, " 0:T"}, {4, " 0:T"}, {5, " 0:T"},
      {6, " 0:T"}, {7, " 0:T"}, {8, " 0:T"}, {9, " 0:T"}, {10, " 0:F 1:F"},
  };
  auto seen = checkpoint();
  for (auto& [id, text] : seen) {
    if (text.rfind("new", 0) == 0) text = text.substr(3);  // the first report of each is new
  }
  EXPECT_EQ(seen, morning);

  // Noon: the third level_up, the checkout that completes the sequence, a lower VIP level, a
  // share that is not by mail.
  advanceTo(12);
  property("vip_level", Object::integer(2));
  event("level_up");
  event("checkout");
  event("share", {{"method", Object("message")}});
  const std::map<int, std::string> noon = {
      {1, " 0:T"}, {2, " 0:T"}, {3, " 0:T"}, {4, " 0:T"}, {5, " 0:T 1:T"},
      {6, " 0:F"}, {7, " 0:T"}, {8, " 0:T"}, {9, " 0:T"}, {10, " 0:T 1:F"},
  };
  EXPECT_EQ(checkpoint(), noon);

  // Evening: a new session clears the session-scoped filters (audiences 8 and 9 had nothing
  // else, so they start again as new); one video_ad is not a second; the plan is no longer a
  // trial.
  advanceTo(18);
  property("plan", Object("paid"));
  sessionStart();
  event("video_ad");
  const std::map<int, std::string> evening = {
      {1, " 0:T"}, {2, " 0:T"}, {3, " 0:T"}, {4, " 0:T"}, {5, " 0:T 1:T"},
      {6, " 0:F"}, {7, " 0:T"}, {8, "new 0:F"}, {9, "new 0:F"}, {10, " 0:T 1:F"},
  };
  EXPECT_EQ(checkpoint(), evening);
  EXPECT_GE(leaves_, 30u);

  // The sequence filters carry their times in whole seconds, ascending.
  ASSERT_EQ(lastReported_[5].sequence_filter_timestamps_size(), 2);
  const auto& addToCart = lastReported_[5].sequence_filter_timestamps(0);
  const auto& checkout = lastReported_[5].sequence_filter_timestamps(1);
  ASSERT_EQ(addToCart.eval_timestamps_size(), 1);
  ASSERT_EQ(checkout.eval_timestamps_size(), 1);
  EXPECT_LT(addToCart.eval_timestamps(0), checkout.eval_timestamps(0));
  // Nothing is left to bundle, and the stored results are the ones last reported.
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), "0\n");
}

TEST_F(AudienceDayTest, AFailedAudienceStatementRollsTheWholeBundleBack) {
  // An upload has just gone: no pass bundles these events before the test does.
  persisted()->setLastSuccessfulUploadTimestamp(platform::now());
  property("vip_level", Object::integer(5));
  property("plan", Object("trial"));
  sessionStart();
  event("tutorial_complete");
  event("video_ad");
  event("video_ad");
  ASSERT_EQ(shell("SELECT count(*) FROM raw_events;"), "4\n");
  sqlite3* db = engine_->database()->sqliteStore()->sqliteHandle();
  const std::string before = dump();
  apm_pipeline_test::StatementFaults faults(db);
  for (const char* table : {"event_filters", "property_filters", "audience_filter_values"}) {
    SCOPED_TRACE(table);
    faults.reset();
    faults.failStatementsContaining(table);
    APMBundlingResult result;
    onWorker([&] { result = engine_->bundleRawEvents(); });
    EXPECT_EQ(result.outcome, APMBundlingOutcome::kFailed);
    EXPECT_FALSE(faults.failed().empty());
    EXPECT_EQ(dump(), before);
  }
  faults.reset();
  APMBundlingResult result;
  onWorker([&] { result = engine_->bundleRawEvents(); });
  EXPECT_EQ(result.outcome, APMBundlingOutcome::kBundleStored);
  EXPECT_NE(shell("SELECT count(*) FROM audience_filter_values;"), "0\n");
}

// The definitions of new configurations, under a file system that can make a commit fail.
class AudienceDefinitionChangeTest : public AudienceDayTest {
 protected:
  void SetUp() override {
    platform::FileSystem::install(faulting_);  // before the database file is opened
    ASSERT_NO_FATAL_FAILURE(AudienceDayTest::SetUp());
  }
  void TearDown() override { platform::FileSystem::install(nullptr); }

  // A configuration with one audience: any event of `name`.
  static apmpb::MeasurementConfig configWithAudience(int audienceID, const std::string& name) {
    apmpb::MeasurementConfig config = configWithTenAudiences();
    config.clear_audiences();
    auto* audience = config.add_audiences();
    audience->set_audience_id(audienceID);
    addEventFilter(audience, {0, name});
    return config;
  }
  // The server answers `config` and the engine fetches it (as the upload does when the stored one
  // has expired).
  void fetch(const apmpb::MeasurementConfig& config) {
    const std::string body = config.SerializeAsString();
    server().setHandler([body](const HttpRequest& request) {
      if (request.path.rfind("/config/app/", 0) == 0) return HttpResponse::withStatus(200, body);
      return HttpResponse::withStatus(204);
    });
    const size_t before = answers_.count();
    onWorker([this] { engine_->fetchRemoteConfig(); });
    await(before + 1);
  }

  std::shared_ptr<platform::FaultingFileSystem> faulting_ = std::make_shared<platform::FaultingFileSystem>();
};

TEST_F(AudienceDefinitionChangeTest, ANewConfigurationsAudiencesServeTheVeryNextBundleAndARolledBackOneNever) {
  // The ten audiences were used by a bundle, so the evaluator holds them compiled.
  event("tutorial_complete");
  ASSERT_EQ(checkpoint().count(1), 1u);

  // A new configuration replaces them: its audience is evaluated by the next bundle, the old
  // ones no longer are.
  fetch(configWithAudience(21, "tutorial_complete"));
  ASSERT_EQ(shell("SELECT group_concat(audience_id) FROM event_filters;"), "21\n");
  event("tutorial_complete");
  event("level_up");
  auto latest = checkpoint();
  EXPECT_EQ(latest[21], "new 0:T");
  EXPECT_EQ(latest.count(2), 0u);  // level_up is no longer evaluated for the old audience 2

  // The next configuration's transaction stores its audiences, then fails to commit (a full
  // disk): the definitions stay those of the last configuration, and so does the evaluation.
  faulting_->addFault(platform::FaultingFileSystem::Operation::kWrite, ENOSPC, "-wal");
  fetch(configWithAudience(31, "tutorial_complete"));
  faulting_->clearFaults();
  ASSERT_EQ(shell("SELECT group_concat(audience_id) FROM event_filters;"), "21\n");
  event("tutorial_complete");
  latest = checkpoint();
  EXPECT_EQ(latest.count(31), 0u);
  EXPECT_EQ(latest[21], " 0:T");
}

}  // namespace
}  // namespace apm_upload_test
