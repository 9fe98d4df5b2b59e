// The conversions between the private-membership records (privacy/private_membership) and the
// PSM wire messages: the request the engine's client and the SDK's config task send, and the
// server's answer both of them read. Stateless; each call touches only what it makes.
#ifndef CONVERSION_MESSAGES_APMSERIALIZATIONUTIL_H_
#define CONVERSION_MESSAGES_APMSERIALIZATIONUTIL_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "privacy/private_membership/private_membership_blinders.h"

// The encoded "PrivateMembershipBlindersRequest" in `output`; empty when encoding fails. Zero
// values and empty byte strings are left out, but the parameters sub-message is always written
// (empty when both of its values are 0). The request tag and the padding count never leave the
// device.
void APMSerializePSMRequest(const private_membership::blinders::PrivateMembershipBlindersRequest& request,
                            std::string* output);

// The same through the message runtime's encoder. APMSerializePSMRequest writes the bytes directly
// (negative int32 and enumeration values aside, which go here); tests compare the two.
void APMSerializePSMRequestWithRuntime(const private_membership::blinders::PrivateMembershipBlindersRequest& request,
                                       std::string* output);

// The decoded "PrivateMembershipBlindersResponse"; InvalidArgument "Failed to deserialize PSM
// Response." when the bytes do not decode. An answer without response metadata keeps the record's
// defaults {bin_count 0, encryption_scheme 1}; a bucket entry's metadata key is always present
// (empty when absent on the wire); the response number is never read.
absl::StatusOr<private_membership::blinders::PrivateMembershipBlindersResponse> APMDeserializePSMResponse(
    const std::string& bytes);

// The answer as views of `bytes` (valid while they live) when the bytes are in the form servers
// write (each field once, in its own wire type, short varints), read straight from them with the
// same entries APMDeserializePSMResponse gives; nullopt for any other form, which
// APMDeserializePSMResponse decodes or refuses.
std::optional<private_membership::blinders::PrivateMembershipBlindersResponseView> APMReadPSMResponseView(
    std::string_view bytes);

#endif  // CONVERSION_MESSAGES_APMSERIALIZATIONUTIL_H_
