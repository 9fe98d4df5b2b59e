/*
 * Formats event names, parameter names, user-property names, dictionaries and arrays for debug log
 * lines. In debug mode an internal name such as "_f" becomes "first_open (_f)" by a reverse lookup
 * in the validator's name tables, dictionaries print as indented "key = value;" lines sorted
 * case-insensitively, and arrays print as bracketed lists of such dictionaries. Outside debug
 * mode, or for objects of another kind, each function falls back to the object's own
 * description(). The debug switch is read from the shared monitor on every call, so output follows
 * the current setting.
 */
#include "measurement/core/APMDisplay.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "measurement/core/APMMeasurement.h"
#include "measurement/core/APMMonitor.h"
#include "measurement/core/APMMonitorDependencies.h"
#include "platform/foundation/class_registry.h"

namespace {

bool isDebugMode() { return APMMeasurement::monitor()->isDebugModeEnabled(); }

// An empty prefix always matches.
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A case-folded copy for ordering lines as a case-insensitive comparison of the platform's strings
// does (UTF-16 units after full case folding).
icu::UnicodeString foldedForComparison(const std::string& text) {
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(text);
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  return folded;
}

// Chooses how one dictionary value is printed. Plain arrays and tagged arrays print as nested
// lists. An "_err" value holding a 64-bit code prints with its name, e.g. 5 gives
// "ParameterLimitReached (5)", while a code with no name, such as 25, prints as "25". Everything
// else uses description().
std::string valueTextForDisplay(const std::string& key, const platform::Object& value) {
  if (value.isArray()) return APMArrayDescriptionForDisplay(value);
  if (std::optional<platform::Array> items = APMMonitorDependencies::taggedArrayValue(value)) {
    return APMArrayDescriptionForDisplay(platform::Object(std::move(*items)));
  }
  if (key == "_err") {
    if (std::optional<int64_t> code = APMMonitorDependencies::taggedInt64Value(value)) {
      const auto& names = APMMonitorDependencies::eventErrorCodeNames();
      const auto name = names.find(*code);
      if (name == names.end()) return std::to_string(*code);
      return name->second + " (" + std::to_string(*code) + ")";
    }
  }
  return value.description();
}

}  // namespace

std::string APMNameForDisplayWithAliases(const platform::Object& name, const platform::Dictionary& aliases) {
  const std::string* text = name.asString();
  // Non-string names, such as numbers, are never looked up.
  if (!text) return name.description();
  // Names not starting with '_' are already public and print unchanged.
  const bool isPublicName = !text->empty() && (*text)[0] != '_';
  if (text->empty() || aliases.empty() || isPublicName || !isDebugMode() ||
      !platform::ClassRegistry::shared().hasClass("VLXAnalytics")) {
    return *text;
  }
  const std::string* alias = nullptr;
  // The tables map public to internal names, so this is a reverse search by value. A match whose
  // key starts with "tamsorel_" is kept but the search goes on, so any other alias wins whatever
  // the iteration order. For example, "_cmp" prints as "qo_campaign (_cmp)" even though
  // "tamsorel_campaign" maps to it too.
  for (const auto& [key, value] : aliases) {
    const std::string* internal = value.asString();
    if (!internal || *internal != *text) continue;
    alias = &key;
    if (!startsWith(key, "tamsorel_")) break;
  }
  return alias ? *alias + " (" + *text + ")" : *text;
}

std::string APMEventNameForDisplay(const platform::Object& name) {
  return APMNameForDisplayWithAliases(name, APMMonitorDependencies::publicToInternalEventNames());
}

std::string APMParameterNameForDisplay(const platform::Object& name) {
  return APMNameForDisplayWithAliases(name, APMMonitorDependencies::publicToInternalParameterNames());
}

std::string APMUserPropertyNameForDisplay(const platform::Object& name) {
  // Any name starting with "_exp_" prints this way before the table lookup, so these names never
  // show an alias.
  if (const std::string* text = name.asString(); text && startsWith(*text, "_exp_")) {
    return "experiment_id (" + *text + ")";
  }
  return APMNameForDisplayWithAliases(name, APMMonitorDependencies::userPropertyInternalNames());
}

std::string APMDescriptionForDisplay(const platform::Object& object) {
  return APMDescriptionForDisplayWithIndent(object, "");
}

std::string APMDescriptionForDisplayWithIndent(const platform::Object& object, const std::string& indent) {
  const platform::Dictionary* dictionary = object.asDictionary();
  if (!dictionary || !isDebugMode()) return object.description();
  std::vector<std::pair<icu::UnicodeString, std::string>> lines;
  lines.reserve(dictionary->size());
  for (const auto& [key, value] : *dictionary) {
    // Keys go through the parameter-name lookup, so an internal key such as "_err" shows as
    // "qo_error (_err)" in debug mode.
    std::string line = indent + "    " + APMParameterNameForDisplay(key) + " = " + valueTextForDisplay(key, value) + ";\n";
    icu::UnicodeString folded = foldedForComparison(line);
    lines.emplace_back(std::move(folded), std::move(line));
  }
  // The sort is stable, so lines that are equal after folding keep the dictionary's order. The
  // indent is the same on every line and does not affect the order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
  std::string text = indent + "{\n";
  for (const auto& line : lines) text += line.second;
  text += indent + "}";
  return text;
}

std::string APMArrayDescriptionForDisplay(const platform::Object& object) {
  const platform::Array* items = object.asArray();
  if (!items || !isDebugMode()) return object.description();
  // Items are laid out for an array that is a value inside a top-level dictionary: each item is
  // indented four spaces and the closing bracket matches. An empty array gives "[\n\n    ]".
  std::string text = "[\n";
  bool first = true;
  for (const platform::Object& item : *items) {
    if (!first) text += ",\n";
    first = false;
    text += APMDescriptionForDisplayWithIndent(item, "    ");
  }
  text += "\n    ]";
  return text;
}
