// The records an answer read as views of its bytes stands for, for tests and fuzz targets that
// compare the two readings of one answer.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_RESPONSE_VIEW_TEST_UTIL_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_RESPONSE_VIEW_TEST_UTIL_H_

#include <optional>
#include <string>

#include "privacy/private_membership/private_membership_blinders.h"

namespace private_membership::blinders {

// Builds owned records from a view, one output item per view item and in the same order. Each
// string view becomes a std::string, so the result holds its own strings rather than pointing into
// the view's bytes. The id and value sequences are appended element by element.
inline PrivateMembershipBlindersResponse RecordsOfView(const PrivateMembershipBlindersResponseView& view) {
  auto bucket = [](const EncryptedBucketView& from) {
    EncryptedBucket to;
    for (const auto id : from.encrypted_id) to.encrypted_id.emplace_back(id);
    for (const auto value : from.encrypted_value) to.encrypted_value.emplace_back(value);
    for (const auto& m : from.metadata) {
      // The third field of each metadata record is always std::nullopt here; only the unencrypted
      // metadata and the metadata key come from the view.
      to.metadata.push_back({std::string(m.unencrypted_metadata), std::string(m.metadata_key), std::nullopt});
    }
    return to;
  };
  PrivateMembershipBlindersResponse records;
  for (const EncryptedResponseView& item : view.encrypted_response) {
    // emplace_back returns a reference to the new element, which is then filled in place.
    EncryptedResponse& out = records.encrypted_response.emplace_back();
    for (const auto& id : item.doubly_encrypted_id) {
      out.doubly_encrypted_id.push_back({std::string(id.encrypted_id), std::string(id.doubly_encrypted_id)});
    }
    out.encrypted_bucket = bucket(item.encrypted_bucket);
    out.binned_encrypted_bucket = bucket(item.binned_encrypted_bucket);
    // response_metadata is assigned as it stands, with no per-field conversion.
    out.response_metadata = item.response_metadata;
  }
  return records;
}

}  // namespace private_membership::blinders

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_RESPONSE_VIEW_TEST_UTIL_H_
