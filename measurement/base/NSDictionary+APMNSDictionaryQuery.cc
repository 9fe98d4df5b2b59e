/*
 * Converts between dictionaries and URL query text. apm_queryString joins percent-encoded pairs.
 * apm_dictionaryWithHttpArgumentsString splits on "&", unescapes through
 * apm_stringByUnescapingFromURLArgument, and keeps the first value of a repeated key.
 */
#include "measurement/base/NSDictionary+APMNSDictionaryQuery.h"

#include <vector>

#include "measurement/base/NSString+Bit.h"
#include "platform/foundation/url.h"

std::string apm_queryString(const platform::Dictionary& dictionary) {
  std::string result;
  for (const auto& [key, value] : dictionary) {
    if (!result.empty()) result += '&';
    result += platform::percentEncode(key, platform::URLQueryAllowedCharacterSet());
    result += '=';
    // Using description() lets values that are not strings appear as their description text.
    result += platform::percentEncode(value.description(), platform::URLQueryAllowedCharacterSet());
  }
  return result;
}

platform::Dictionary apm_dictionaryWithHttpArgumentsString(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // The <= collects the piece after the last "&", even when it is empty. "a&" gives "a" and then
  // "", and "" gives a single empty piece, so the loop always runs at least once.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  platform::Dictionary result;
  // In reverse, "x=1&x=2" writes x = "2" first and then x = "1", so the first occurrence is the
  // one kept.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = *it;
    if (piece.empty()) continue;
    const size_t equals = piece.find('=');
    std::string_view key = equals == std::string_view::npos ? piece : piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    std::string unescapedKey = apm_stringByUnescapingFromURLArgument(key).value_or("");
    std::string unescapedValue = apm_stringByUnescapingFromURLArgument(value).value_or("");
    // Walking backwards, a later write is an earlier occurrence: it replaces.
    result[unescapedKey] = platform::Object(std::move(unescapedValue));
  }
  return result;
}
