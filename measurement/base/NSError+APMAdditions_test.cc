/*
 * Tests the engine's error helpers. Checks which user-info keys an error gets and that the setters
 * write only through a non-null pointer. Checks that each check leaves the error alone when it
 * passes and replaces it when it fails. Checks that context collection keeps only non-empty string
 * contexts of engine errors.
 */
#include "measurement/base/NSError+APMAdditions.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Object;

// Gives APMCheckNotNull a real, non-null address; the int's value is never read.
int gHandle = 0;
int* const kHandle = &gHandle;

TEST(APMErrorTest, ErrorCarriesDomainCodeAndOnlyNonEmptyUserInfo) {
  struct Case {
    std::string description;
    std::string context;
    Dictionary userInfo;
  };
  // Covers all four combinations of empty and non-empty description and context, each with the
  // exact user info expected.
  const Case cases[] = {
      {"", "", {}},
      {"Database is not open", "", {{platform::kLocalizedDescriptionKey, Object("Database is not open")}}},
      {"", "sqlite:11", {{kAPMMonitorContextKey, Object("sqlite:11")}}},
      {"Step failed", "sqlite:11",
       {{platform::kLocalizedDescriptionKey, Object("Step failed")}, {kAPMMonitorContextKey, Object("sqlite:11")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description + "|" + c.context);
    const Error error = apm_errorWithCode(kAPMMeasurementErrorCodeConversionFailed, c.description, c.context);
    // Compares against the literal domain text, so a change to kAPMMeasurementErrorDomain fails
    // here.
    EXPECT_EQ(error.domain(), "com.vorlix.kvq.measurement.ErrorDomain");
    // kAPMMeasurementErrorCodeConversionFailed is 3.
    EXPECT_EQ(error.code(), 3);
    EXPECT_EQ(error.userInfo(), c.userInfo);
  }
  // Without a context the context key is never present.
  const Error plain = apm_errorWithCode(13, "Session expired");
  EXPECT_EQ(plain.code(), 13);
  EXPECT_EQ(plain.userInfo(), (Dictionary{{platform::kLocalizedDescriptionKey, Object("Session expired")}}));
  // localizedDescription reads the description key that apm_errorWithCode stored.
  EXPECT_EQ(plain.localizedDescription(), "Session expired");
}

TEST(APMErrorTest, SetErrorFillsOnlyAGivenOutParameter) {
  // Both setters must accept a null out-parameter.
  APMSetError(nullptr, 1, "ignored");  // must not crash
  APMSetErrorWithMonitorContext(nullptr, 1, "ignored", "ctx");

  // Starts from an error of another domain and code to show that APMSetError overwrites both.
  Error error("Other", 99);
  APMSetError(&error, kAPMMeasurementErrorCodeInvalidArgument, "Empty table name");
  EXPECT_EQ(error.domain(), kAPMMeasurementErrorDomain);
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Empty table name");
  // The setter without a context stores no context key.
  EXPECT_EQ(error.userInfo().count(kAPMMonitorContextKey), 0u);

  // Setting again overwrites the stored error, taking code and context from the new call.
  APMSetErrorWithMonitorContext(&error, 2, "Step failed", "step:5");
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.userInfo().at(kAPMMonitorContextKey), Object("step:5"));
}

TEST(APMErrorTest, ChecksPassWithoutTouchingTheErrorAndFailWithIt) {
  struct Case {
    const char* name;
    bool passes;
    bool (*check)(Error* error);
  };
  // Each kind of check is tried with a passing and a failing value. An optional holding an empty
  // Object still counts as present, and UINT64_MAX passes just as 1 does.
  const Case cases[] = {
      {"true", true, [](Error* e) { return APMCheckTrue(true, e, 2, "d"); }},
      {"false", false, [](Error* e) { return APMCheckTrue(false, e, 2, "d"); }},
      {"shared_ptr set", true, [](Error* e) { return APMCheckNotNil(std::make_shared<int>(1), e, 2, "d"); }},
      {"shared_ptr null", false, [](Error* e) { return APMCheckNotNil(std::shared_ptr<int>(), e, 2, "d"); }},
      {"optional set", true, [](Error* e) { return APMCheckNotNil(std::optional<Object>(Object()), e, 2, "d"); }},
      {"optional none", false, [](Error* e) { return APMCheckNotNil(std::optional<Object>(), e, 2, "d"); }},
      {"pointer", true, [](Error* e) { return APMCheckNotNull(kHandle, e, 2, "d"); }},
      {"null pointer", false, [](Error* e) { return APMCheckNotNull(nullptr, e, 2, "d"); }},
      {"count 1", true, [](Error* e) { return APMCheckNonZero(1, e, 2, "d"); }},
      {"count max", true, [](Error* e) { return APMCheckNonZero(UINT64_MAX, e, 2, "d"); }},
      {"count 0", false, [](Error* e) { return APMCheckNonZero(0, e, 2, "d"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // error starts as a copy of a known error, so a passing check can be shown to leave its domain
    // and code as they were.
    const Error untouched("Untouched", 7);
    Error error = untouched;
    EXPECT_EQ(c.check(&error), c.passes);
    if (c.passes) {
      EXPECT_EQ(error.domain(), "Untouched");
      EXPECT_EQ(error.code(), 7);
    } else {
      EXPECT_EQ(error.domain(), kAPMMeasurementErrorDomain);
      EXPECT_EQ(error.code(), 2);
      EXPECT_EQ(error.localizedDescription(), "d");
    }
    // A null out-pointer changes only whether the error is stored, never the answer.
    EXPECT_EQ(c.check(nullptr), c.passes);
  }
}

// Wraps an engine error with the given context as an Object, the form it takes inside a log call's
// context array.
Object engineError(const std::string& context) {
  return apm_errorWithCode(2, "failed", context).toObject();
}

TEST(APMErrorTest, MonitorContextsAreCollectedFromEngineErrorsOnly) {
  // Each of these entries looks like a source of a context but must be skipped. They are: another
  // domain, a context that is not a string, an empty context, and an exception that is not an
  // error.
  const Object otherDomain =
      Error("NSCocoaErrorDomain", 2, Dictionary{{kAPMMonitorContextKey, Object("foreign")}}).toObject();
  const Object numberContext =
      Error(kAPMMeasurementErrorDomain, 2, Dictionary{{kAPMMonitorContextKey, Object::integer(5)}}).toObject();
  const Object emptyContext =
      Error(kAPMMeasurementErrorDomain, 2, Dictionary{{kAPMMonitorContextKey, Object("")}}).toObject();
  const Object exception = platform::Exception("Name", "reason").toObject();
  struct Case {
    const char* name;
    Array contexts;
    std::string expected;
  };
  // Cases check that order is kept and that items are joined with a bare ",". They also check that
  // skipped objects between engine errors leave no empty items, giving "a,b" and not "a,,b".
  const Case cases[] = {
      {"empty array", {}, ""},
      {"one", {engineError("open:14")}, "open:14"},
      {"two joined without space", {engineError("a"), engineError("b")}, "a,b"},
      {"error without context", {engineError("")}, ""},
      {"others skipped in order",
       {Object("text"), engineError("a"), otherDomain, Object::integer(3), numberContext, emptyContext, Object(),
        exception, engineError("b")},
       "a,b"},
      {"only others", {otherDomain, numberContext, emptyContext, Object("x")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(APMMonitorContextsFromErrors(c.contexts), c.expected);
  }
}

}  // namespace
