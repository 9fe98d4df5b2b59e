// Fuzzes URL parsing, the components' getters and setters, and their round trips.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/url.h"
#include "platform/foundation/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::URLComponents;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Encoding any text and decoding it gives the text back (when it is UTF-8).
  std::string encoded = platform::percentEncode(text, platform::URLQueryItemAllowedCharacterSet());
  std::optional<std::string> decoded = platform::percentDecode(encoded);
  if (decoded.has_value() != platform::isValidUTF8(text)) __builtin_trap();
  if (decoded && *decoded != text) __builtin_trap();
  platform::percentDecode(text);

  std::optional<URLComponents> parts = URLComponents::parse(text);
  std::optional<platform::URL> url = platform::URL::parse(text);
  if (url.has_value() != (parts.has_value() && !text.empty())) __builtin_trap();
  if (!parts) return 0;
  if (url && url->absoluteString() != text) __builtin_trap();

  // Parsed parts always assemble, and the text parses back to the same parts.
  std::optional<std::string> assembled = parts->string();
  if (!assembled) __builtin_trap();
  std::optional<URLComponents> reparsed = URLComponents::parse(*assembled);
  if (!reparsed || !(*reparsed == *parts)) __builtin_trap();

  parts->user();
  parts->password();
  parts->host();
  parts->path();
  parts->query();
  parts->fragment();

  // Items written back read back the same.
  std::optional<std::vector<platform::URLQueryItem>> items = parts->queryItems();
  URLComponents copy = *parts;
  copy.setQueryItems(items);
  if (copy.queryItems() != items) __builtin_trap();

  // Setting decoded parts keeps a valid URL (or none where the parts cannot form one).
  copy.setPath(parts->path());
  copy.setHost(parts->host());
  copy.setQuery(parts->query());
  copy.setFragment(parts->fragment());
  if (std::optional<std::string> s = copy.string()) {
    if (!URLComponents::parse(*s)) __builtin_trap();
  }
  if (url) url->URLByAppendingPathComponent(text);
  return 0;
}
