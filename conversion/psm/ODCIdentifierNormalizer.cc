#include "conversion/psm/ODCIdentifierNormalizer.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "unicode/locid.h"
#include "unicode/uchar.h"
#include "unicode/unistr.h"
#include "unicode/utf8.h"

namespace {

// The code points of `text`; false when it is not valid UTF-8.
template <class Visit>
bool forEachCodePoint(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return false;
    visit(c, text.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start)));
  }
  return true;
}

bool containsWhiteSpace(std::string_view text) {
  bool found = false;
  forEachCodePoint(text, [&](UChar32 c, std::string_view) { found = found || u_isUWhiteSpace(c); });
  return found;
}

void replaceAll(std::string* text, char from, char to) {
  for (char& c : *text) {
    if (c == from) c = to;
  }
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> ODCNormalizedEmailAddress(const std::string& emailAddress) {
  if (emailAddress.empty() || !forEachCodePoint(emailAddress, [](UChar32, std::string_view) {})) {
    return std::nullopt;
  }
  // Text of ASCII alone, what addresses nearly always are, lowers as the root locale lowers it (A-Z
  // to a-z, nothing else) without a round trip through UTF-16.
  std::string lower;
  const auto isAscii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(emailAddress.begin(), emailAddress.end(), isAscii)) {
    lower = emailAddress;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    icu::UnicodeString::fromUTF8(emailAddress).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  }

  const size_t at = lower.find('@');
  if (at == std::string::npos || lower.find('@', at + 1) != std::string::npos) return std::nullopt;
  std::string local = lower.substr(0, at);
  std::string domain = lower.substr(at + 1);
  if (domain == kODCLegacyMailDomain) domain = kODCMainMailDomain;
  if (domain == kODCMainMailDomain) {
    std::string folded;
    folded.reserve(local.size());
    for (char c : local) {
      if (c != '.') folded.push_back(c);
    }
    // The text is lower-case already, so "I" and "i" fold alike.
    replaceAll(&folded, 'i', 'l');
    replaceAll(&folded, '1', 'l');
    replaceAll(&folded, '0', 'o');
    replaceAll(&folded, '2', 'z');
    replaceAll(&folded, '5', 's');
    local = std::move(folded);
  }

  // Non-white-space text, "@", and a domain with a dot that has text on both sides, up to the
  // true end of the text.
  if (local.empty() || containsWhiteSpace(local) || containsWhiteSpace(domain)) return std::nullopt;
  bool innerDot = false;
  for (size_t k = 1; k + 1 < domain.size(); ++k) innerDot = innerDot || domain[k] == '.';
  if (!innerDot) return std::nullopt;
  return local + "@" + domain;
}

std::optional<std::string> ODCNormalizedPhoneNumber(const std::string& phoneNumber) {
  if (phoneNumber.empty()) return std::nullopt;
  std::string stripped;
  stripped.reserve(phoneNumber.size() + 1);
  const bool valid = forEachCodePoint(phoneNumber, [&](UChar32 c, std::string_view bytes) {
    if (c == '-' || c == '(' || c == ')' || c == '/' || c == '.' || u_isUWhiteSpace(c)) return;
    stripped.append(bytes);
  });
  if (!valid) return std::nullopt;
  if (stripped.empty() || stripped[0] != '+') stripped.insert(stripped.begin(), '+');
  // "+", a digit 1-9, then 1 to 14 ASCII digits.
  if (stripped.size() < 3 || stripped.size() > 16 || stripped[1] < '1' || stripped[1] > '9') return std::nullopt;
  for (size_t k = 2; k < stripped.size(); ++k) {
    if (!isAsciiDigit(stripped[k])) return std::nullopt;
  }
  return stripped;
}
