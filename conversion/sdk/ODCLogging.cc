/*
 * Formats the conversion SDK's message codes, sends its log lines and errors through the utilities
 * logger, converts between JSON data and dictionaries, and percent-encodes text.
 */
#include "conversion/sdk/ODCLogging.h"

#include <cstdio>

#include "platform/foundation/json.h"
#include "platform/utilities/QPLLogger.h"

std::string ODCMessageCode(int64_t code) {
  char text[32];
  // The code is zero-padded to six digits, so 3004 gives I-ODC003004. The 32-byte buffer fits the
  // prefix plus any 64-bit value and its sign.
  std::snprintf(text, sizeof(text), "I-ODC%06lld", static_cast<long long>(code));
  return text;
}

void ODCLogArgs(int level, int64_t code, std::string_view format, std::initializer_list<platform::FormatArg> args) {
  QPLOSLogBasicArgs(level, kODCLogSubsystem, kODCLogCategory, false, ODCMessageCode(code), format, args);
}

platform::Error ODCErrorWithCode(int64_t code, const std::string& description) {
  // The error is logged before it is built, so every error made here shows in the log even if the
  // caller discards it.
  ODCLogError(code, "%@", platform::Object::string(description));
  platform::Dictionary userInfo;
  // An empty description leaves userInfo empty instead of storing an empty localized description.
  if (!description.empty()) userInfo[platform::kLocalizedDescriptionKey] = platform::Object::string(description);
  return platform::Error(kODCErrorDomain, code, std::move(userInfo));
}

std::optional<platform::Dictionary> ODCJSONDictionaryFromData(const std::optional<platform::Data>& data,
                                                              platform::Error* error) {
  if (!data) {
    if (error) *error = ODCErrorWithCode(kODCErrorDataNil, "Data is nil.");
    return std::nullopt;
  }
  platform::Error parseError;
  // The bytes are viewed as text, not copied, for the parser.
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  const std::optional<platform::Object> object =
      platform::objectFromJSON(text, &parseError, platform::JSONReadOptions{.allowFragments = true});
  if (!object) {
    if (error) *error = parseError;
    return std::nullopt;
  }
  if (!object->isDictionary()) {
    if (error) *error = ODCErrorWithCode(kODCErrorJSONRootNotDictionary, "JSON root is not a dictionary.");
    return std::nullopt;
  }
  return *object->asDictionary();
}

std::optional<platform::Data> ODCJSONDataFromDictionary(const platform::Dictionary& dictionary) {
  const std::optional<std::string> text = platform::jsonFromObject(
      platform::Object(dictionary), nullptr, platform::JSONWriteOptions{.fragmentsAllowed = true});
  if (!text) return std::nullopt;
  return platform::Data(text->begin(), text->end());
}

std::string ODCPercentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Each byte is treated separately, so every byte of a multi-byte UTF-8 character gets its own
  // %XX.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble comes first, in upper-case hex: a space (0x20) becomes %20.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}
