/*
 * Tests the runtime's modules and its bridge to host objects. require keeps one module value per
 * name for the runtime; creators can be registered late or can return nothing. The message logger
 * handles its arguments and maps script levels to monitor levels. A key-value store and an object
 * provider are backed by host callbacks. Host dictionaries convert to runtime values and back,
 * with the handling of dates, nulls, cycles, deep nesting and lone surrogates. Every case
 * evaluates statement trees through the ScriptTest fixture, which gives each test a fresh runtime.
 */
#include "measurement/script/APMPRuntime.h"

#include <gtest/gtest.h>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPHostConversion.h"
#include "measurement/script/APMPLoggerDelegate.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPScriptTestSupport.h"
#include "measurement/script/APMPixieLogger.h"

namespace {

using namespace script_test;

// Records each logWithLevel call unchanged in lines, so the tests can check level, message,
// context and flags.
class RecordingLogger final : public APMPLoggerDelegate {
 public:
  struct Line {
    int64_t level;
    std::string message;
    std::vector<std::string> context;
    bool silent;
    bool monitored;
  };
  void logWithLevel(int64_t level, const std::string& message, const std::vector<std::string>& context, bool silent,
                    bool monitored) override {
    lines.push_back({level, message, context, silent, monitored});
  }
  std::vector<Line> lines;
};

class APMPRuntimeTest : public ScriptTest {};

// Evaluating "20" over two requires of the same module gives "true": the second require gets the
// value made by the first.
TEST_F(APMPRuntimeTest, RequireCachesPerRuntime) {
  EXPECT_EQ(Eval(Call(Require("internal.platform"), "getVersion")), "0");
  EXPECT_EQ(Eval(Op("20", Require("internal.platform"), Require("internal.platform"))), "true");
  // A name without creator stays undefined for this runtime, even after a creator appears.
  EXPECT_EQ(Eval(Require("late")), "undefined");
  // Registered only after "late" was first required, so the first miss stays in effect.
  runtime_->setModuleCreator(
      [](APMPObjectManager&) -> std::optional<APMPRuntimeValue> { return APMPRuntimeValue::number(1); }, "late");
  EXPECT_EQ(Eval(Require("late")), "undefined");
  // A creator that makes nothing fails every time (nothing cached).
  int calls = 0;
  runtime_->setModuleCreator(
      [&calls](APMPObjectManager&) -> std::optional<APMPRuntimeValue> {
        ++calls;
        return std::nullopt;
      },
      "broken");
  EXPECT_EQ(ErrorOf(Require("broken")), APMPErrorCodeModuleCreationFailed);
  EXPECT_EQ(ErrorOf(Require("broken")), APMPErrorCodeModuleCreationFailed);
  EXPECT_EQ(calls, 2);
  // require with no argument, or with two arguments, fails with the argument-count error.
  EXPECT_EQ(ErrorOf(S("require")), APMPErrorCodeArgumentCount);
  EXPECT_EQ(ErrorOf(S("require", {Str("a"), Str("b")})), APMPErrorCodeArgumentCount);
}

// With one argument, the argument's text becomes the message and the level is 4. Given a level and
// a message, the extra arguments become context, but only the first three are kept ("d" is
// dropped). The "silent" and "unmonitored" loggers set the matching flags, and level 2.9 is
// truncated to 2.
TEST_F(APMPRuntimeTest, Logger) {
  auto logger = std::make_shared<RecordingLogger>();
  runtime_->setModuleCreator(
      [logger](APMPObjectManager& m) -> std::optional<APMPRuntimeValue> {
        return APMPRuntimeValue(APMPMakeMessageLogger(m, logger));
      },
      "internal.logger");
  Eval(LetInit("l", Require("internal.logger")));
  // log with no arguments fails with the argument-count error.
  EXPECT_EQ(ErrorOf(Call(Var("l"), "log")), APMPErrorCodeArgumentCount);
  Eval(Call(Var("l"), "log", {N(5)}));
  Eval(Call(Var("l"), "log", {N(5), Str("m"), Str("a"), Str("b"), Str("c"), Str("d")}));
  Eval(Call(Get(Var("l"), Str("silent")), "log", {N(6), Str("s")}));
  Eval(Call(Get(Var("l"), Str("unmonitored")), "log", {N(2.9), Str("u")}));
  ASSERT_EQ(logger->lines.size(), 4u);
  EXPECT_EQ(logger->lines[0].level, 4);
  EXPECT_EQ(logger->lines[0].message, "5");
  EXPECT_EQ(logger->lines[1].level, 5);
  EXPECT_EQ(logger->lines[1].context, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(logger->lines[2].silent);
  EXPECT_FALSE(logger->lines[3].monitored);
  EXPECT_EQ(logger->lines[3].level, 2);

  // Maps a script level and its two flags to a monitor level. Levels 2, 3 and 4 give 8, 7 and 6.
  // Level 5 gives 5 when silent, 4 when plain and 3 when unmonitored, and level 6 gives 2, 1 and 0
  // in the same way. Level 99 gives 6, the same as level 4.
  struct Level {
    int64_t script;
    bool silent, monitored;
    int64_t monitor;
  } levels[] = {{2, false, true, 8},  {3, false, true, 7},  {4, false, true, 6}, {5, true, true, 5},
                {5, false, true, 4},  {5, false, false, 3}, {6, true, true, 2},  {6, false, true, 1},
                {6, false, false, 0}, {99, false, true, 6}};
  for (const auto& l : levels) {
    EXPECT_EQ(APMPixieLogger::monitorLevel(l.script, l.silent, l.monitored), l.monitor) << l.script;
  }
}

TEST_F(APMPRuntimeTest, KeyValueStoreAndObjectProvider) {
  runtime_->setModuleCreator(
      [](APMPObjectManager& m) -> std::optional<APMPRuntimeValue> {
        // The store knows only the key "n", which it answers with the text "12".
        return APMPRuntimeValue(APMPMakeKeyValueStore(m, "internal.remoteConfig", [](const std::string& key) {
          return key == "n" ? std::optional<std::string>("12") : std::nullopt;
        }));
      },
      "internal.remoteConfig");
  runtime_->setModuleCreator(
      [](APMPObjectManager& m) -> std::optional<APMPRuntimeValue> {
        return APMPRuntimeValue(APMPMakeObjectProvider(m, "internal.appMetadata", [] {
          return platform::Object::Dictionary{{"platform", platform::Object("ios")},
                                              {"kvq_version", platform::Object::integer(120)}};
        }));
      },
      "internal.appMetadata");
  // getValue returns its second argument, 42, when the key is missing.
  EXPECT_EQ(Eval(Call(Require("internal.remoteConfig"), "getValue", {Str("missing"), N(42)})), "42");
  // Evaluating "40" over the found value gives "string": the stored "12" is not turned into a
  // number.
  EXPECT_EQ(Eval(S("40", {Call(Require("internal.remoteConfig"), "getValue", {Str("n"), N(0)})})), "string");
  // getValue with a key alone fails with the argument-count error, so the default is required.
  EXPECT_EQ(ErrorOf(Call(Require("internal.remoteConfig"), "getValue", {Str("n")})), APMPErrorCodeArgumentCount);
  // Calling the provider converts a fresh dictionary each time.
  EXPECT_EQ(Eval({LetInit("md", Require("internal.appMetadata")), Get(S("md"), Str("platform"))}), "ios");
  EXPECT_EQ(Eval(Get(S("md"), Str("kvq_version"))), "120");
  // Unlike the cached module values above, evaluating "20" over two reads of md gives "false".
  EXPECT_EQ(Eval(Op("20", S("md"), S("md"))), "false");
}

// A host dictionary becomes a map whose booleans stay booleans and whose arrays convert element by
// element, so [1.5] reads as "1.5".
TEST_F(APMPRuntimeTest, HostConversions) {
  APMPError error;
  APMPScope* scope = runtime_->globalScope();
  platform::Object host(
      platform::Object::Dictionary{{"s", platform::Object("t")},
                                   {"b", platform::Object::boolean(true)},
                                   {"i", platform::Object::integer(3)},
                                   {"l", platform::Object(platform::Object::Array{platform::Object::number(1.5)})}});
  APMPRuntimeValue v = APMPHostConversion::runtimeValueFromObject(host, scope, error);
  ASSERT_FALSE(error);
  EXPECT_EQ(Text(v.asMap()->valueForProperty(u"b")), "true");
  EXPECT_TRUE(v.asMap()->valueForProperty(u"b").isBoolean());
  EXPECT_EQ(Text(v.asMap()->valueForProperty(u"l")), "1.5");
  // A date has no runtime form.
  APMPHostConversion::runtimeValueFromObject(platform::Object(platform::Object::Array{platform::Object::date(1)}),
                                             scope, error);
  EXPECT_EQ(error.code, APMPErrorCodeUnsupportedHostObject);

  // [1, null, "2"] becomes [1, 2]; undefined becomes ""; NaN becomes "NaN"; "007" becomes 7.
  error.clear();
  APMPObjectManager& m = runtime_->objectManager();
  std::optional<platform::Object> list = APMPHostConversion::objectFromRuntimeValue(
      m.makeArray({APMPRuntimeValue::number(1), APMPRuntimeValue::null(), APMPMakeString(u"2")}, error), m, error);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, platform::Object(platform::Object::Array{platform::Object::number(1), platform::Object::number(2)}));
  EXPECT_EQ(*APMPHostConversion::objectFromRuntimeValue(APMPRuntimeValue(), m, error), platform::Object(""));
  EXPECT_EQ(*APMPHostConversion::objectFromRuntimeValue(APMPRuntimeValue::number(NAN), m, error), platform::Object("NaN"));
  EXPECT_EQ(*APMPHostConversion::objectFromRuntimeValue(APMPMakeString(u"007"), m, error), platform::Object::number(7));
  // A top-level null converts to no object at all, yet does not set the error.
  EXPECT_FALSE(APMPHostConversion::objectFromRuntimeValue(APMPRuntimeValue::null(), m, error));
  // Lone surrogates leave the runtime as U+FFFD.
  EXPECT_EQ(*APMPHostConversion::objectFromRuntimeValue(APMPMakeString(std::u16string(1, u'\xd800')), m, error),
            platform::Object("\xEF\xBF\xBD"));
  // None of the outgoing conversions above, including the null one, reported an error.
  EXPECT_FALSE(error);

  // A cycle, and nesting deeper than 32, fail with 13 instead of recursing.
  Eval({LetInit("c", MapOf({})), Put(Var("c"), Str("c"), Var("c"))});
  APMPHostConversion::objectFromRuntimeValue(runtime_->globalScope()->valueForName(u"c"), m, error);
  EXPECT_EQ(error.code, APMPErrorCodeUnsupportedHostObject);
  error.clear();
  APMPRuntimeValue deep = runtime_->objectManager().makeArray();
  // 40 wrapping arrays exceed the nesting bound of 32 that the comment above states.
  for (int i = 0; i < 40; ++i) deep = runtime_->objectManager().makeArray({deep}, error);
  APMPHostConversion::objectFromRuntimeValue(deep, m, error);
  EXPECT_EQ(error.code, APMPErrorCodeUnsupportedHostObject);
}

}  // namespace
