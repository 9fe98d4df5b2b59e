/*
 * Converts between the SDK's plain records and the generated PSM message classes. Raw bytes decode
 * into a rank-and-kind metadata record, and a list of byte strings encodes as the repeated values
 * field of an MVs message. Both go through the NANO accessor helpers.
 */
#include "conversion/odm/ODCSerializationUtil.h"

#include <memory>

#include "absl/status/status.h"
#include "conversion/messages/PSMMVs.h"
#include "conversion/messages/PSMOdmResponseUnencryptedMetadata.h"
#include "nano/NANOAccessors.h"

namespace odm = ads::conversion_tracking::app_conversion::odm;

absl::StatusOr<odm::UnencryptedMetadata> ODCDeserializeUnencryptedMetadata(const std::string& bytes) {
  auto message = PSMOdmResponseUnencryptedMetadata::initWithBuffer(std::string_view(bytes));
  // A null message means the bytes did not parse. Empty input parses and reads rank and kind as 0.
  if (message == nullptr) return absl::InvalidArgumentError("Failed to deserialize the unencrypted Metadata.");
  odm::UnencryptedMetadata metadata;
  metadata.rank = NANOGetInt64(message, PSMOdmResponseUnencryptedMetadata::kRank);
  metadata.kind = NANOGetInt32(message, PSMOdmResponseUnencryptedMetadata::kKind);
  return metadata;
}

std::string ODCSerializeMVs(const std::vector<std::string>& values) {
  auto message = std::make_shared<PSMMVs>();
  // With no values the field stays unset, so an empty list encodes to an empty string.
  if (!values.empty()) {
    std::vector<platform::Data> items;
    items.reserve(values.size());
    for (const std::string& value : values) items.emplace_back(value.begin(), value.end());
    NANOSetArray(message, PSMMVs::kOdm2Values, items);
  }
  const std::optional<platform::Data> bytes = message->protoBuffer();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}
