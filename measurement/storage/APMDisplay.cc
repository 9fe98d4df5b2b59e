/*
 * Turns names, parameter dictionaries and arrays into text for debug log lines. Every name goes
 * through APMNameForDisplayWithAliases, which scans a public-to-internal table by value. A
 * dictionary is rendered one line per entry: the key through the parameter names, the value
 * through valueTextForDisplay. That helper hands arrays to APMArrayDescriptionForDisplay, which
 * renders each item with APMDescriptionForDisplayWithIndent again, so nested items recurse. Debug
 * mode is read from the shared monitor on every call, so switching it takes effect at once.
 */
#include "measurement/storage/APMDisplay.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMEventErrorCode.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/class_registry.h"

namespace {

// Not cached: each display call asks the monitor again, which is what lets the tests switch debug
// mode between calls.
bool isDebugMode() { return APMMonitor::sharedMonitor()->isDebugModeEnabled(); }

bool startsWith(const std::string& text, std::string_view prefix) {
  // An empty prefix matches any text.
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A case-folded copy for ordering lines as a case-insensitive comparison of the platform's strings
// does (UTF-16 units after full case folding).
icu::UnicodeString foldedForComparison(const std::string& text) {
  // The key is built from the whole rendered line, not just the key, so a display name such as
  // "qo_error (_err)" sorts under its alias.
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(text);
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  return folded;
}

// The checks run in order. A plain array comes first. A tagged array is unwrapped to a plain array
// object. A tagged int64 under "_err" gets its code name. A plain integer under "_err" falls
// through to its description, so plain 5 shows as "5" even though tagged 5 has a name.
std::string valueTextForDisplay(const std::string& key, const platform::Object& value) {
  if (value.isArray()) return APMArrayDescriptionForDisplay(value);
  // Tagged values (APMValue) show what they hold.
  std::shared_ptr<const APMValue> tagged = APMValue::fromObject(value);
  if (tagged && tagged->isArray()) return APMArrayDescriptionForDisplay(platform::Object(*tagged->arrayPointer()));
  if (key == "_err" && tagged && tagged->isInt64()) {
    const int64_t code = tagged->int64Value();
    const auto& names = APMEventErrorCodeNames();
    const auto name = names.find(code);
    // A code missing from the name table shows as the bare number, e.g. tagged 25 gives "25".
    if (name == names.end()) return std::to_string(code);
    return name->second + " (" + std::to_string(code) + ")";
  }
  return value.description();
}

}  // namespace

std::string APMNameForDisplayWithAliases(const platform::Object& name, const platform::Dictionary& aliases) {
  const std::string* text = name.asString();
  // A non-string name such as integer 42 shows its description, "42".
  if (!text) return name.description();
  // Emptiness is tested before indexing [0], so an empty name never reads past its end.
  const bool isPublicName = !text->empty() && (*text)[0] != '_';
  if (text->empty() || aliases.empty() || isPublicName || !isDebugMode() ||
      !platform::ClassRegistry::shared().hasClass("VLXAnalytics")) {
    return *text;
  }
  // The table maps public names to internal ones, so finding the alias of an internal name is a
  // linear scan over every entry, comparing values.
  const std::string* alias = nullptr;
  for (const auto& [key, value] : aliases) {
    const std::string* internal = value.asString();
    // Entries whose value is not a string, or is a different name, are passed over.
    if (!internal || *internal != *text) continue;
    alias = &key;
    // A match with the prefix does not stop the scan, so a later match replaces it. With only
    // prefixed matches, the last one in the dictionary's iteration order wins.
    if (!startsWith(key, "tamsorel_")) break;
  }
  return alias ? *alias + " (" + *text + ")" : *text;
}

std::string APMEventNameForDisplay(const platform::Object& name) {
  return APMNameForDisplayWithAliases(name, APMPublicToInternalEventNames());
}

std::string APMParameterNameForDisplay(const platform::Object& name) {
  return APMNameForDisplayWithAliases(name, APMPublicToInternalParameterNames());
}

std::string APMUserPropertyNameForDisplay(const platform::Object& name) {
  // Checked before the alias rules and without looking at debug mode or the registered class, so
  // this form appears in every mode.
  if (const std::string* text = name.asString(); text && startsWith(*text, "_exp_")) {
    return "experiment_id (" + *text + ")";
  }
  return APMNameForDisplayWithAliases(name, APMUserPropertyInternalNames());
}

std::string APMDescriptionForDisplay(const platform::Object& object) {
  return APMDescriptionForDisplayWithIndent(object, "");
}

std::string APMDescriptionForDisplayWithIndent(const platform::Object& object, const std::string& indent) {
  const platform::Dictionary* dictionary = object.asDictionary();
  // Arrays are not dictionaries and take this exit too, so this function never renders an array at
  // the top level.
  if (!dictionary || !isDebugMode()) return object.description();
  std::vector<std::pair<icu::UnicodeString, std::string>> lines;
  lines.reserve(dictionary->size());
  for (const auto& [key, value] : *dictionary) {
    // Values get no indent of their own: a nested array's text starts right after " = ", and its
    // closing bracket supplies its own four spaces.
    std::string line = indent + "    " + APMParameterNameForDisplay(key) + " = " + valueTextForDisplay(key, value) + ";\n";
    icu::UnicodeString folded = foldedForComparison(line);
    lines.emplace_back(std::move(folded), std::move(line));
  }
  // Lines whose folded forms compare equal keep the dictionary's iteration order.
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
  std::string text = "[\n";
  // Separators go only between items, so a single item gets no ",\n".
  bool first = true;
  for (const platform::Object& item : *items) {
    if (!first) text += ",\n";
    first = false;
    text += APMDescriptionForDisplayWithIndent(item, "    ");
  }
  // The closing bracket is always indented four spaces, whatever the enclosing indent. An empty
  // array gives "[\n\n    ]".
  text += "\n    ]";
  return text;
}
