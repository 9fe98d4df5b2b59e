#include "platform/foundation/locale.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/foundation/clock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/process_info.h"

namespace platform {

namespace {

constexpr const char* kDefaultLocale = "en_US";

std::optional<std::string> environment(const char* name) {
  std::optional<std::string> value = ProcessInfo::shared().environmentValue(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// "de_DE.UTF-8@euro" -> "de_DE"; "C" and "POSIX" -> none.
std::optional<std::string> localeFromPOSIX(std::string value) {
  size_t cut = value.find_first_of(".@");
  if (cut != std::string::npos) value.resize(cut);
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  return value;
}

struct LocaleOverride {
  std::mutex mutex;
  std::optional<std::string> identifier;
  std::optional<std::vector<std::string>> preferredLanguages;
  std::optional<std::string> timeZone;
};

LocaleOverride& overrides() {
  static auto* instance = new LocaleOverride;
  return *instance;
}

}  // namespace

// ---- Locale ----

Locale::Locale(const std::string& identifier) {
  icu::Locale locale = icu::Locale::createCanonical(identifier.c_str());
  language_ = locale.isBogus() ? "" : locale.getLanguage();
  if (language_.empty()) locale = icu::Locale(kDefaultLocale);
  language_ = locale.getLanguage();
  script_ = locale.getScript();
  country_ = locale.getCountry();
  identifier_ = language_;
  if (!script_.empty()) identifier_ += "_" + script_;
  if (!country_.empty()) identifier_ += "_" + country_;
}

std::optional<std::string> Locale::countryCode() const {
  if (country_.empty()) return std::nullopt;
  return country_;
}

std::string Locale::languageTag() const {
  std::string tag = language_;
  if (!script_.empty()) tag += "-" + script_;
  if (!country_.empty()) tag += "-" + country_;
  return tag;
}

Locale Locale::current() {
  {
    LocaleOverride& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.identifier) return Locale(*o.identifier);
  }
  return localeFromEnvironment(environment("LC_ALL"), environment("LANG"));
}

Locale Locale::localeFromEnvironment(const std::optional<std::string>& lcAll, const std::optional<std::string>& lang) {
  for (const std::optional<std::string>* value : {&lcAll, &lang}) {
    if (*value) {
      if (std::optional<std::string> identifier = localeFromPOSIX(**value)) return Locale(*identifier);
    }
  }
  return Locale(kDefaultLocale);
}

namespace {

// The languages last derived from the environment, with the values they came from: deriving them
// canonicalises every entry with ICU, while reading the three variables again at every call is
// cheap, so a changed variable is seen at the next call.
// A $LANGUAGE list that names at least one language decides alone: $LC_ALL and $LANG are then
// neither read nor compared (`fromList`).
struct LanguagesMemo {
  std::mutex mutex;
  bool set = false;
  bool fromList = false;
  std::optional<std::string> language;
  std::optional<std::string> lcAll;
  std::optional<std::string> lang;
  std::vector<std::string> languages;
};

LanguagesMemo& languagesMemo() {
  static auto* instance = new LanguagesMemo;
  return *instance;
}

// The languages a $LANGUAGE list names, in order, each once; empty when it names none.
std::vector<std::string> languagesOfList(const std::optional<std::string>& list) {
  std::vector<std::string> languages;
  if (list) {
    size_t start = 0;
    while (start <= list->size()) {
      size_t end = list->find(':', start);
      if (end == std::string::npos) end = list->size();
      if (std::optional<std::string> identifier = localeFromPOSIX(list->substr(start, end - start))) {
        std::string tag = Locale(*identifier).languageTag();
        bool seen = false;
        for (const std::string& l : languages) seen = seen || l == tag;
        if (!seen) languages.push_back(tag);
      }
      start = end + 1;
    }
  }
  return languages;
}

}  // namespace

std::vector<std::string> Locale::preferredLanguages() {
  {
    LocaleOverride& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.preferredLanguages) return *o.preferredLanguages;
    if (o.identifier) return {Locale(*o.identifier).languageTag()};
  }
  std::optional<std::string> language = environment("LANGUAGE");
  LanguagesMemo& memo = languagesMemo();
  {
    std::lock_guard<std::mutex> lock(memo.mutex);
    if (memo.set && memo.fromList && memo.language == language) return memo.languages;
  }
  std::optional<std::string> lcAll = environment("LC_ALL");
  std::optional<std::string> lang = environment("LANG");
  {
    std::lock_guard<std::mutex> lock(memo.mutex);
    if (memo.set && memo.language == language && memo.lcAll == lcAll && memo.lang == lang) return memo.languages;
  }
  std::vector<std::string> languages = languagesOfList(language);
  const bool fromList = !languages.empty();
  if (!fromList) languages = languagesFromEnvironment(std::nullopt, lcAll, lang);
  std::lock_guard<std::mutex> lock(memo.mutex);
  memo.set = true;
  memo.fromList = fromList;
  memo.language = std::move(language);
  memo.lcAll = std::move(lcAll);
  memo.lang = std::move(lang);
  memo.languages = languages;
  return languages;
}

std::vector<std::string> Locale::languagesFromEnvironment(const std::optional<std::string>& list,
                                                          const std::optional<std::string>& lcAll,
                                                          const std::optional<std::string>& lang) {
  std::vector<std::string> languages = languagesOfList(list);
  if (languages.empty()) languages.push_back(localeFromEnvironment(lcAll, lang).languageTag());
  return languages;
}

void Locale::setCurrentForTesting(const std::string& identifier,
                                  std::optional<std::vector<std::string>> preferredLanguages) {
  LocaleOverride& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.identifier = identifier;
  o.preferredLanguages = std::move(preferredLanguages);
}

void Locale::resetForTesting() {
  LocaleOverride& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.identifier.reset();
  o.preferredLanguages.reset();
}

// ---- TimeZone ----

struct TimeZone::Rules {
  std::unique_ptr<icu::TimeZone> zone;
  // icu::TimeZone offers const reads, but not every zone class promises they are free of
  // internal caching, so reads are serialised.
  mutable std::mutex mutex;
};

namespace {

// The zone name of a path into a zoneinfo tree ("/usr/share/zoneinfo/Europe/Berlin").
std::optional<std::string> zoneFromPath(const std::string& path) {
  size_t at = path.find("zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  std::string name = path.substr(at + 9);
  if (name.rfind("posix/", 0) == 0) name = name.substr(6);
  else if (name.rfind("right/", 0) == 0) name = name.substr(6);
  if (name.empty()) return std::nullopt;
  return name;
}

// The zone the system's files name: the target of <folder>/localtime, else the first line of
// <folder>/timezone; none when neither names one.
std::optional<std::string> zoneFromFiles(const std::string& folder) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink((folder + "/localtime").c_str(), buffer, sizeof buffer - 1);
  if (n > 0) {
    if (std::optional<std::string> name = zoneFromPath(std::string(buffer, static_cast<size_t>(n)))) return *name;
  }
  if (std::optional<std::string> text = FileSystem::current().readFile(folder + "/timezone", nullptr)) {
    std::string name = text->substr(0, text->find_first_of("\r\n"));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// The system's zone files and what they named when last read. The files are read again only after
// the folder holding them reported a change (inotify, read by a thread of its own that waits for
// changes and never ends), so an unchanged zone costs no system call. Without a watch (no inotify,
// no such folder, the folder itself moved or deleted) they are read at every call.
class ZoneFiles {
 public:
  static ZoneFiles& shared() {
    static auto* instance = new ZoneFiles;
    return *instance;
  }

  std::optional<std::string> zone() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) startLocked();
    if (wd_ >= 0 && readGeneration_ == generation_) return zone_;
    const uint64_t generation = generation_;
    zone_ = zoneFromFiles(folder_);
    readGeneration_ = generation;
    return zone_;
  }

  void setFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) startLocked();
    folder_ = folder;
    watchLocked();
  }

  uint64_t changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
  }

  bool waitForChange(uint64_t after, double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return generation_ > after; });
  }

 private:
  static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

  void startLocked() {
    started_ = true;
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ < 0) return;
    watchLocked();
    std::thread([this] { run(); }).detach();
  }

  // Watches folder_ instead of the folder watched so far; the files are read again either way.
  void watchLocked() {
    ++generation_;
    if (fd_ < 0) return;
    if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
    wd_ = ::inotify_add_watch(fd_, folder_.c_str(), kMask);
  }

  void run() {
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        // The watch is gone: every call reads the files from now on.
        ::inotify_rm_watch(fd_, wd_);
        wd_ = -1;
        ++generation_;
        changed_.notify_all();
        return;
      }
      bool relevant = false;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          relevant = true;
        } else if (event->wd == wd_ && wd_ >= 0) {
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            // The folder itself went: nothing reports changes of the files any more.
            if (!(event->mask & IN_IGNORED)) ::inotify_rm_watch(fd_, wd_);
            wd_ = -1;
            relevant = true;
          } else if (event->len > 0) {
            const std::string name(event->name);
            relevant = relevant || name == "localtime" || name == "timezone";
          }
        }
      }
      if (relevant) {
        ++generation_;
        changed_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  int fd_ = -1;
  int wd_ = -1;
  std::string folder_ = "/etc";
  // Raised at every change reported; the files were last read at readGeneration_.
  uint64_t generation_ = 1;
  uint64_t readGeneration_ = 0;
  std::optional<std::string> zone_;
};

std::string systemZoneName() {
  if (std::optional<std::string> tz = ProcessInfo::shared().environmentValue("TZ")) {
    std::string name = *tz;
    if (!name.empty() && name[0] == ':') name = name.substr(1);
    if (name.empty()) return "UTC";  // POSIX: an empty TZ means UTC
    if (name[0] == '/') return zoneFromPath(name).value_or("UTC");
    return name;
  }
  return ZoneFiles::shared().zone().value_or("UTC");
}

}  // namespace

std::optional<TimeZone> TimeZone::named(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto rules = std::make_shared<Rules>();
  rules->zone.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
  if (!rules->zone) return std::nullopt;
  icu::UnicodeString id;
  rules->zone->getID(id);
  if (id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return std::nullopt;
  return TimeZone(name, std::move(rules));
}

TimeZone TimeZone::utc() {
  static const TimeZone* zone = new TimeZone(*named("UTC"));
  return *zone;
}

TimeZone TimeZone::current() {
  std::optional<std::string> forced;
  {
    LocaleOverride& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    forced = o.timeZone;
  }
  std::string name = forced ? *forced : systemZoneName();
  // The zone of the name last asked for is kept: making an ICU zone costs far more than finding
  // the name, and the name is found again at every call, so a change of $TZ, of the zone
  // /etc/localtime links to, of /etc/timezone or of the override is seen at the next call.
  struct Memo {
    std::mutex mutex;
    std::optional<std::string> name;
    std::optional<TimeZone> zone;
  };
  static auto* memo = new Memo;
  {
    std::lock_guard<std::mutex> lock(memo->mutex);
    if (memo->name == name) return memo->zone ? *memo->zone : utc();
  }
  std::optional<TimeZone> zone = named(name);
  std::lock_guard<std::mutex> lock(memo->mutex);
  memo->name = std::move(name);
  memo->zone = zone;
  return zone ? *zone : utc();
}

void TimeZone::setSystemZoneFolderForTesting(const std::string& folder) {
  ZoneFiles::shared().setFolder(folder.empty() ? "/etc" : folder);
}

uint64_t TimeZone::systemZoneChangesForTesting() { return ZoneFiles::shared().changes(); }

bool TimeZone::waitForSystemZoneChangeForTesting(uint64_t after, double timeoutSeconds) {
  return ZoneFiles::shared().waitForChange(after, timeoutSeconds);
}

bool TimeZone::setCurrentForTesting(const std::string& name) {
  if (!named(name)) return false;
  LocaleOverride& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.timeZone = name;
  return true;
}

void TimeZone::resetForTesting() {
  LocaleOverride& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.timeZone.reset();
}

int32_t TimeZone::secondsFromGMT(double secondsSince1970) const {
  if (!std::isfinite(secondsSince1970)) secondsSince1970 = 0;
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  {
    std::lock_guard<std::mutex> lock(rules_->mutex);
    rules_->zone->getOffset(secondsSince1970 * 1000.0, false, raw, dst, status);
  }
  if (U_FAILURE(status)) return 0;
  return (raw + dst) / 1000;
}

int32_t TimeZone::secondsFromGMT() const { return secondsFromGMT(platform::now()); }

bool TimeZone::isDaylightSavingTime(double secondsSince1970) const {
  if (!std::isfinite(secondsSince1970)) return false;
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  {
    std::lock_guard<std::mutex> lock(rules_->mutex);
    rules_->zone->getOffset(secondsSince1970 * 1000.0, false, raw, dst, status);
  }
  return U_SUCCESS(status) && dst != 0;
}

}  // namespace platform
