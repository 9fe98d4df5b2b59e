// Normalisation of the user identifiers a private-set-membership request is built from, so that
// the same address or number always hashes to the same input.
//
// Both answer none to refuse the identifier. The rules are strict about text that only looks
// right: white space of every kind (line ends included) is removed from phone numbers and refused
// in e-mail addresses, the patterns hold up to the true end of the text, and only ASCII digits
// count as digits. Text that is not valid UTF-8 is refused.
#ifndef CONVERSION_PSM_ODCIDENTIFIERNORMALIZER_H_
#define CONVERSION_PSM_ODCIDENTIFIERNORMALIZER_H_

#include <optional>
#include <string>

// The provider's main mail domain and its legacy alias, whose local parts fold look-alike
// characters.
inline constexpr const char* kODCMainMailDomain = "mail.vorlix.example";
inline constexpr const char* kODCLegacyMailDomain = "legacymail.vorlix.example";

// Lower-cased; exactly one "@"; the legacy alias domain becomes the main one, whose local parts
// lose their dots and have "i" and "1" folded to "l", "0" to "o", "2" to "z" and "5" to "s". The
// result must be non-white-space text, "@", and a domain with a dot between non-empty parts.
std::optional<std::string> ODCNormalizedEmailAddress(const std::string& emailAddress);

// Every character of "-()/." and every white-space character removed, "+" put in front when
// missing; the result must be "+", a digit 1-9 and 1 to 14 more ASCII digits.
std::optional<std::string> ODCNormalizedPhoneNumber(const std::string& phoneNumber);

#endif  // CONVERSION_PSM_ODCIDENTIFIERNORMALIZER_H_
