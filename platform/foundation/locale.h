// The user's locale and time zone.
//
// Locale::current() comes from $LC_ALL, else $LANG (read through ProcessInfo; "de_DE.UTF-8@euro"
// counts as "de_DE"), else "en_US"; "C" and "POSIX" count as unset. Locale::preferredLanguages()
// comes from $LANGUAGE (a colon-separated list, as GNU programs read it), else the current
// locale's language tag alone: ["en-US"]. Identifiers are canonicalised with ICU ("en-us" and
// "en_US" are both "en_US").
//
// TimeZone::current() comes from $TZ (a zone name, ":" + name, or a path into a zoneinfo tree),
// else the zone /etc/localtime links to, else /etc/timezone, else "UTC"; a name ICU does not know
// counts as "UTC". Offsets come from ICU's time-zone rules, so daylight saving time is right for
// the date asked about. The two files are read again only when the system reports a change in
// their folder (inotify, heard on a thread of its own, so a change is seen as soon as that report
// has arrived); where no such report can be had, at every call.
//
// Both are settable for tests (setCurrentForTesting) and reset (resetForTesting); the
// environment is read again on every call otherwise (what is derived from it with ICU is kept
// while the values it came from are unchanged).
#ifndef PLATFORM_FOUNDATION_LOCALE_H_
#define PLATFORM_FOUNDATION_LOCALE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Locale {
 public:
  static Locale current();
  // The user's languages, most preferred first, as language tags ("en-US", "de").
  static std::vector<std::string> preferredLanguages();
  // Replaces the current locale; preferredLanguages none: derived from the identifier, as
  // without $LANGUAGE (an empty list is kept: a user without preferred languages).
  static void setCurrentForTesting(const std::string& identifier,
                                   std::optional<std::vector<std::string>> preferredLanguages = std::nullopt);
  static void resetForTesting();

  // Canonicalised with ICU; an identifier without a language is "en_US".
  explicit Locale(const std::string& identifier);

  // "en_US", "zh_Hans_CN", "de".
  const std::string& identifier() const { return identifier_; }
  // "en".
  const std::string& languageCode() const { return language_; }
  // "US"; none when the identifier names no region.
  std::optional<std::string> countryCode() const;
  std::optional<std::string> regionCode() const { return countryCode(); }
  // "en-US".
  std::string languageTag() const;

 private:
  // The locale of $LC_ALL, else $LANG, else "en_US".
  static Locale localeFromEnvironment(const std::optional<std::string>& lcAll, const std::optional<std::string>& lang);
  // The languages of a $LANGUAGE list, else those of the locale of $LC_ALL / $LANG.
  static std::vector<std::string> languagesFromEnvironment(const std::optional<std::string>& list,
                                                           const std::optional<std::string>& lcAll,
                                                           const std::optional<std::string>& lang);

  std::string identifier_;
  std::string language_;
  std::string script_;
  std::string country_;
};

class TimeZone {
 public:
  static TimeZone current();
  static TimeZone utc();
  // The zone of an IANA name, none when ICU does not know it.
  static std::optional<TimeZone> named(const std::string& name);
  // Replaces the current zone; false (and nothing changes) for an unknown name.
  static bool setCurrentForTesting(const std::string& name);
  static void resetForTesting();
  // The folder of the system's zone files ("localtime", "timezone"); empty: "/etc".
  static void setSystemZoneFolderForTesting(const std::string& folder);
  // The number of changes of the zone files reported so far, and a wait for the next one.
  static uint64_t systemZoneChangesForTesting();
  static bool waitForSystemZoneChangeForTesting(uint64_t after, double timeoutSeconds);

  // "Europe/Berlin", "UTC".
  const std::string& name() const { return name_; }
  // The offset from GMT, in seconds, in effect at the date (seconds since 1970).
  int32_t secondsFromGMT(double secondsSince1970) const;
  // The offset now (platform::now()).
  int32_t secondsFromGMT() const;
  bool isDaylightSavingTime(double secondsSince1970) const;

  struct Rules;  // the ICU zone, shared between copies

 private:
  TimeZone(std::string name, std::shared_ptr<const Rules> rules) : name_(std::move(name)), rules_(std::move(rules)) {}

  std::string name_;
  std::shared_ptr<const Rules> rules_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_LOCALE_H_
