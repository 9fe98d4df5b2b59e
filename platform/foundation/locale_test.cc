/*
 * Tests Locale and TimeZone with a controlled environment. Each test starts with $LC_ALL, $LANG,
 * $LANGUAGE and $TZ cleared through ProcessInfo and both test overrides reset, and tear-down
 * repeats this, so no state carries into the next test. The tests cover canonicalising
 * identifiers, the order in which the variables decide, the overrides and their reset, ICU offsets
 * across daylight saving time, and how the system zone files are followed. Step tables query each
 * value twice per step, so a value kept from an earlier call is checked as well as a freshly
 * derived one.
 */
#include "platform/foundation/locale.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/process_info.h"

namespace platform {
namespace {

// 2026-01-15 12:00 UTC and 2026-07-15 12:00 UTC.
constexpr double kWinter = 1768478400.0;
// The two instants are half a year apart, so northern zones are in standard time at kWinter and
// daylight time at kSummer, and southern zones the other way round.
constexpr double kSummer = 1784116800.0;

class LocaleTest : public ::testing::Test {
 protected:
  // The variables are cleared before the overrides are reset, so that current() falls back to the
  // defaults here and not to whatever the machine's shell had set.
  void SetUp() override {
    // Start from a known environment, whatever the machine's is.
    for (const char* name : {"LC_ALL", "LANG", "LANGUAGE", "TZ"}) ProcessInfo::shared().setEnvironmentValue(name, std::nullopt);
    Locale::resetForTesting();
    TimeZone::resetForTesting();
  }
  void TearDown() override {
    Locale::resetForTesting();
    TimeZone::resetForTesting();
    // Passing nullptr removes any ManualClock a test installed, so no-argument offsets in later
    // tests are not pinned.
    Clock::install(nullptr);
    for (const char* name : {"LC_ALL", "LANG", "LANGUAGE", "TZ"}) ProcessInfo::shared().setEnvironmentValue(name, std::nullopt);
  }
  // The tables pass "" for an empty variable; their expectations show that an empty $LC_ALL or
  // $LANGUAGE is passed over and an empty $TZ gives UTC.
  void setEnv(const char* name, const char* value) { ProcessInfo::shared().setEnvironmentValue(name, value); }
};

TEST_F(LocaleTest, IdentifiersAreCanonicalised) {
  struct Case {
    const char* given;
    const char* identifier;
    const char* language;
    std::optional<std::string> country;
    const char* tag;
  };
  // "de" names no region, so countryCode is none and the tag is just "de"; "" names no language,
  // so the constructor falls back to en_US, region included.
  const Case cases[] = {
      {"en_US", "en_US", "en", "US", "en-US"},
      {"en-us", "en_US", "en", "US", "en-US"},
      {"de", "de", "de", std::nullopt, "de"},
      {"zh_Hans_CN", "zh_Hans_CN", "zh", "CN", "zh-Hans-CN"},
      {"", "en_US", "en", "US", "en-US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Locale locale(c.given);
    EXPECT_EQ(locale.identifier(), c.identifier);
    EXPECT_EQ(locale.languageCode(), c.language);
    EXPECT_EQ(locale.countryCode(), c.country);
    // regionCode only forwards to countryCode, so it must agree in every case.
    EXPECT_EQ(locale.regionCode(), c.country);
    EXPECT_EQ(locale.languageTag(), c.tag);
  }
}

TEST_F(LocaleTest, CurrentLocaleAndLanguagesComeFromTheEnvironment) {
  // With every variable cleared, both values come from the default en_US.
  EXPECT_EQ(Locale::current().identifier(), "en_US");
  EXPECT_EQ(Locale::preferredLanguages(), std::vector<std::string>{"en-US"});

  setEnv("LANG", "fr_CA.UTF-8");
  EXPECT_EQ(Locale::current().identifier(), "fr_CA");
  EXPECT_EQ(Locale::preferredLanguages(), std::vector<std::string>{"fr-CA"});
  setEnv("LC_ALL", "de_DE.UTF-8@euro");  // LC_ALL wins over LANG
  EXPECT_EQ(Locale::current().identifier(), "de_DE");
  setEnv("LC_ALL", "C");  // the C locale says nothing about the user
  // "C" is treated as unset, so $LANG decides again even though $LC_ALL is set.
  EXPECT_EQ(Locale::current().identifier(), "fr_CA");
  setEnv("LANG", "POSIX");
  // With both variables at C or POSIX, nothing is left and the default applies.
  EXPECT_EQ(Locale::current().identifier(), "en_US");

  setEnv("LANGUAGE", "pt_BR:en:pt_BR:C");
  // The four entries give two tags: the repeated pt_BR is kept once, at its first place, and C is
  // dropped.
  EXPECT_EQ(Locale::preferredLanguages(), (std::vector<std::string>{"pt-BR", "en"}));
}

TEST_F(LocaleTest, SettableForTests) {
  setEnv("LANG", "fr_FR.UTF-8");
  // The override wins over $LANG, and the given list replaces the derived one.
  Locale::setCurrentForTesting("de_DE", std::vector<std::string>{"de-DE", "en"});
  EXPECT_EQ(Locale::current().identifier(), "de_DE");
  EXPECT_EQ(Locale::current().countryCode(), "DE");
  EXPECT_EQ(Locale::preferredLanguages(), (std::vector<std::string>{"de-DE", "en"}));

  Locale::setCurrentForTesting("ja_JP");
  // With the list omitted, it is derived from the identifier, as without $LANGUAGE.
  EXPECT_EQ(Locale::preferredLanguages(), std::vector<std::string>{"ja-JP"});
  Locale::setCurrentForTesting("ja_JP", std::vector<std::string>{});  // a user without preferred languages
  EXPECT_TRUE(Locale::preferredLanguages().empty());

  Locale::resetForTesting();
  // After the reset, $LANG decides again, with the ".UTF-8" suffix stripped.
  EXPECT_EQ(Locale::current().identifier(), "fr_FR");
}

TEST_F(LocaleTest, OffsetsFollowDaylightSavingTime) {
  struct Case {
    const char* zone;
    int32_t winter;
    int32_t summer;
  };
  // Offsets are in seconds: 19800 is 5.5 h, -12600 is -3.5 h and -9000 is -2.5 h, and Sydney's
  // 39600 (11 h) falls in January.
  const Case cases[] = {
      {"Europe/Berlin", 3600, 7200},
      {"Asia/Kolkata", 19800, 19800},     // 5 h 30 min east
      {"America/St_Johns", -12600, -9000},  // 3 h 30 min west in winter
      {"Australia/Sydney", 39600, 36000},   // summer in January
      {"UTC", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // ASSERT stops the case, because a rejected name would leave the previous case's zone in
    // place.
    ASSERT_TRUE(TimeZone::setCurrentForTesting(c.zone));
    TimeZone zone = TimeZone::current();
    EXPECT_EQ(zone.name(), c.zone);
    EXPECT_EQ(zone.secondsFromGMT(kWinter), c.winter);
    EXPECT_EQ(zone.secondsFromGMT(kSummer), c.summer);
  }
  TimeZone berlin = *TimeZone::named("Europe/Berlin");
  EXPECT_FALSE(berlin.isDaylightSavingTime(kWinter));
  EXPECT_TRUE(berlin.isDaylightSavingTime(kSummer));
  // The transition: 2026-03-29 01:00 UTC.
  EXPECT_EQ(berlin.secondsFromGMT(1774746000.0 - 1), 3600);
  EXPECT_EQ(berlin.secondsFromGMT(1774746000.0), 7200);

  // Without a date: the platform clock's now.
  Clock::install(std::make_shared<ManualClock>(kSummer));
  // The manual clock pins now to kSummer, so the overload without a date must give Berlin's summer
  // offset.
  EXPECT_EQ(berlin.secondsFromGMT(), 7200);
}

TEST_F(LocaleTest, CurrentZoneComesFromTZAndUnknownNamesAreUTC) {
  const std::pair<const char*, const char*> cases[] = {
      {"Asia/Tokyo", "Asia/Tokyo"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"", "UTC"},
      {"Not/AZone", "UTC"},
  };
  for (const auto& [tz, name] : cases) {
    setEnv("TZ", tz);
    // The cases show that a leading ":" is stripped, a zoneinfo path keeps only the name after the
    // tree, and "" or an unknown name gives UTC.
    EXPECT_EQ(TimeZone::current().name(), name) << tz;
  }
  EXPECT_FALSE(TimeZone::setCurrentForTesting("Not/AZone"));
  EXPECT_FALSE(TimeZone::named("Not/AZone"));
  EXPECT_TRUE(TimeZone::setCurrentForTesting("Asia/Kolkata"));
  EXPECT_EQ(TimeZone::current().name(), "Asia/Kolkata");
  TimeZone::resetForTesting();
  // After the reset, $TZ decides again; it was last set to "Not/AZone", so the zone is UTC.
  EXPECT_EQ(TimeZone::current().name(), "UTC");  // back to $TZ
}

// What is derived from the environment is kept between calls; every change of what it came from
// is seen at the next call, also a change back to an earlier value.
TEST_F(LocaleTest, ChangesOfTheEnvironmentAreSeenAtTheNextCall) {
  // Every offset in the table is taken at kWinter: Berlin 3600, Tokyo 32400 (9 h), Kolkata 19800.
  Clock::install(std::make_shared<ManualClock>(kWinter));
  struct Step {
    const char* tz;        // $TZ
    const char* forced;    // the test override, "" for none
    const char* language;  // $LANGUAGE
    const char* lang;      // $LANG
    const char* zone;
    int32_t offset;
    std::vector<std::string> languages;
  };
  // Several steps return to a value seen before: Berlin in the third and fifth steps, and
  // $LANGUAGE de_DE in the last. A kept result must therefore be dropped on any change, not only
  // on a value never seen.
  const Step steps[] = {
      {"Europe/Berlin", "", "de_DE", "de_DE.UTF-8", "Europe/Berlin", 3600, {"de-DE"}},
      {"Asia/Tokyo", "", "de_DE", "de_DE.UTF-8", "Asia/Tokyo", 32400, {"de-DE"}},
      {"Europe/Berlin", "", "fr_FR:en", "de_DE.UTF-8", "Europe/Berlin", 3600, {"fr-FR", "en"}},
      {"Europe/Berlin", "Asia/Kolkata", "", "de_DE.UTF-8", "Asia/Kolkata", 19800, {"de-DE"}},
      {"Europe/Berlin", "", "", "ja_JP.UTF-8", "Europe/Berlin", 3600, {"ja-JP"}},
      {"Not/AZone", "", "", "ja_JP.UTF-8", "UTC", 0, {"ja-JP"}},
      {"Asia/Tokyo", "", "de_DE", "ja_JP.UTF-8", "Asia/Tokyo", 32400, {"de-DE"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.tz) + " " + step.forced + " " + step.language + " " + step.lang);
    setEnv("TZ", step.tz);
    setEnv("LANGUAGE", step.language);
    setEnv("LANG", step.lang);
    // An empty forced name resets the override, so the previous step's override cannot linger.
    if (*step.forced) {
      ASSERT_TRUE(TimeZone::setCurrentForTesting(step.forced));
    } else {
      TimeZone::resetForTesting();
    }
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(TimeZone::current().name(), step.zone);
      EXPECT_EQ(TimeZone::current().secondsFromGMT(), step.offset);
      EXPECT_EQ(Locale::preferredLanguages(), step.languages);
    }
  }
}

// A $LANGUAGE list that names a language decides alone; once it changes, is removed or names none,
// $LC_ALL and $LANG decide again, each change of them seen at the next call.
TEST_F(LocaleTest, ALanguageListDecidesAloneUntilItNamesNone) {
  struct Step {
    const char* language;  // $LANGUAGE
    const char* lcAll;     // $LC_ALL
    const char* lang;      // $LANG
    std::vector<std::string> languages;
  };
  // A list naming only C or POSIX names no language. Once the list changes, is emptied or names
  // none, $LC_ALL wins over $LANG; changes of these while a real list is set have no effect.
  const Step steps[] = {
      {"fr_FR", "", "de_DE.UTF-8", {"fr-FR"}},
      {"fr_FR", "", "ja_JP.UTF-8", {"fr-FR"}},
      {"fr_FR", "it_IT", "ja_JP.UTF-8", {"fr-FR"}},
      {"", "", "ja_JP.UTF-8", {"ja-JP"}},
      {"C", "", "ja_JP.UTF-8", {"ja-JP"}},
      {"C", "it_IT", "ja_JP.UTF-8", {"it-IT"}},
      {"C:POSIX", "it_IT", "ja_JP.UTF-8", {"it-IT"}},
      {"C:POSIX", "", "ko_KR.UTF-8", {"ko-KR"}},
      {"es_ES:en", "", "ko_KR.UTF-8", {"es-ES", "en"}},
      {"es_ES:en", "", "de_DE.UTF-8", {"es-ES", "en"}},
      {"es_ES", "", "de_DE.UTF-8", {"es-ES"}},
      {"", "", "de_DE.UTF-8", {"de-DE"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.language) + " " + step.lcAll + " " + step.lang);
    setEnv("LANGUAGE", step.language);
    setEnv("LC_ALL", step.lcAll);
    setEnv("LANG", step.lang);
    for (int call = 0; call < 2; ++call) EXPECT_EQ(Locale::preferredLanguages(), step.languages);
  }
}

// Without $TZ the zone comes from the system's zone files, which are read again once their folder
// reports a change; a folder that cannot be watched is read at every call.
TEST_F(LocaleTest, ZoneFilesAreReadAgainAfterAChange) {
  char pattern[] = "/tmp/zone_files.XXXXXX";
  // A private folder stands in for the system's, so the steps can replace and remove files freely.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string link = folder + "/localtime";
  const std::string file = folder + "/timezone";
  // A failing ASSERT inside this lambda returns only from the lambda; the test itself goes on.
  const auto writeFile = [](const std::string& path, const std::string& text) {
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text.c_str(), out);
    std::fclose(out);
  };
  // The link points into the zoneinfo tree, and the zone name is the part of the target after it.
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Europe/Berlin", link.c_str()), 0);
  TimeZone::setSystemZoneFolderForTesting(folder);
  EXPECT_EQ(TimeZone::current().name(), "Europe/Berlin");
  // The second call must give the same name from what was kept, with no change reported.
  EXPECT_EQ(TimeZone::current().name(), "Europe/Berlin");

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* zone;
  };
  const std::vector<Step> steps = {
      {"the link replaced by a rename",
       [&] {
         ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Tokyo", (folder + "/next").c_str()), 0);
         ASSERT_EQ(::rename((folder + "/next").c_str(), link.c_str()), 0);
       },
       "Asia/Tokyo"},
      {"the link removed and made again",
       [&] {
         ASSERT_EQ(::unlink(link.c_str()), 0);
         // The target lies under the posix subtree, yet the expected name is still "Asia/Kolkata".
         ASSERT_EQ(::symlink("/usr/share/zoneinfo/posix/Asia/Kolkata", link.c_str()), 0);
       },
       "Asia/Kolkata"},
      {"the link removed, a zone file written",
       [&] {
         ASSERT_EQ(::unlink(link.c_str()), 0);
         // With no link left, the zone comes from the timezone file; the trailing newline is not
         // part of the name.
         writeFile(file, "America/New_York\n");
       },
       "America/New_York"},
      {"the zone file rewritten in place", [&] { writeFile(file, "Australia/Sydney \n"); }, "Australia/Sydney"},
      {"no file left", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, "UTC"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The count is read before the change, so a report that arrives before the wait begins is not
    // missed.
    const uint64_t seen = TimeZone::systemZoneChangesForTesting();
    step.change();
    // The loop stops if no report arrives within 30 seconds, since the expected name would then be
    // unreliable.
    ASSERT_TRUE(TimeZone::waitForSystemZoneChangeForTesting(seen, 30));
    EXPECT_EQ(TimeZone::current().name(), step.zone);
  }

  // A folder that does not exist cannot be watched: its files are read at every call.
  const std::string missing = folder + "/later";
  TimeZone::setSystemZoneFolderForTesting(missing);
  EXPECT_EQ(TimeZone::current().name(), "UTC");
  ASSERT_EQ(::mkdir(missing.c_str(), 0700), 0);
  writeFile(missing + "/timezone", "Europe/Berlin\n");
  // No wait is needed here, because an unwatchable folder is read again at every call.
  EXPECT_EQ(TimeZone::current().name(), "Europe/Berlin");
  // $TZ still wins over the files.
  setEnv("TZ", "Asia/Tokyo");
  EXPECT_EQ(TimeZone::current().name(), "Asia/Tokyo");

  // The empty name restores the default folder before the temporary one is deleted.
  TimeZone::setSystemZoneFolderForTesting("");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform
