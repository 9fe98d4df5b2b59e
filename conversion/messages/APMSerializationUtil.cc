#include "conversion/messages/APMSerializationUtil.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "conversion/messages/PSMDoublyEncryptedId.h"
#include "conversion/messages/PSMEncryptedBucket.h"
#include "conversion/messages/PSMEncryptedRequest.h"
#include "conversion/messages/PSMEncryptedResponse.h"
#include "conversion/messages/PSMEncryptedResponseMetadata.h"
#include "conversion/messages/PSMPrivateMembershipBlindersIdValuePairMetadata.h"
#include "conversion/messages/PSMPrivateMembershipBlindersParameters.h"
#include "conversion/messages/PSMPrivateMembershipBlindersRequest.h"
#include "conversion/messages/PSMPrivateMembershipBlindersResponse.h"
#include "nano/NANOAccessors.h"
#include "nano/NANORuntime.h"

namespace {

namespace pm = private_membership::blinders;

std::string bytesOf(const std::optional<platform::Data>& data) {
  if (!data) return std::string();
  return std::string(data->begin(), data->end());
}

void setBytesIfNotEmpty(NANOMessageRef message, int32_t index, const std::string& bytes) {
  if (!bytes.empty()) NANOSetBytes(message, index, std::string_view(bytes));
}

// Appends the items of a repeated bytes field to `out`, each copied once from the decoded
// message straight into its string: a crowded bucket holds many entries, and going through a list
// of data copies first would copy every one of them twice.
void appendBytesItems(const PSMEncryptedBucket& message, int32_t index, std::vector<std::string>* out) {
  nano_accessors::visitItems(message, index, nano_accessors::Category::kData, nullptr,
                             [out](const void* item, uint32_t) {
                               const auto* block = static_cast<const NANOArray*>(item);
                               if (block->count == 0) {
                                 out->emplace_back();
                               } else {
                                 out->emplace_back(static_cast<const char*>(block->data), block->count);
                               }
                             });
}

pm::EncryptedBucket bucketFromMessage(const PSMEncryptedBucket& message) {
  pm::EncryptedBucket bucket;
  appendBytesItems(message, PSMEncryptedBucket::kEncryptedId, &bucket.encrypted_id);
  appendBytesItems(message, PSMEncryptedBucket::kEncryptedValue, &bucket.encrypted_value);
  using Metadata = PSMPrivateMembershipBlindersIdValuePairMetadata;
  for (const std::shared_ptr<Metadata>& item :
       NANOGetArray<std::shared_ptr<Metadata>>(message, PSMEncryptedBucket::kMetadata)) {
    pm::PrivateMembershipBlindersIdValuePairMetadata metadata;
    metadata.unencrypted_metadata = bytesOf(NANOGetBytes(item, Metadata::kUnencryptedMetadata));
    // Always present, so that a reader of the record never meets an absent key.
    metadata.metadata_key = bytesOf(NANOGetBytes(item, Metadata::kMetadataKey));
    bucket.metadata.push_back(std::move(metadata));
  }
  return bucket;
}

pm::EncryptedResponse responseFromMessage(const PSMEncryptedResponse& message) {
  pm::EncryptedResponse response;
  response.response_metadata.bin_count = 0;
  response.response_metadata.encryption_scheme = 1;
  for (const std::shared_ptr<PSMDoublyEncryptedId>& id : NANOGetArray<std::shared_ptr<PSMDoublyEncryptedId>>(
           message, PSMEncryptedResponse::kDoublyEncryptedId)) {
    response.doubly_encrypted_id.push_back(
        {bytesOf(NANOGetBytes(id, PSMDoublyEncryptedId::kEncryptedId)),
         bytesOf(NANOGetBytes(id, PSMDoublyEncryptedId::kDoublyEncryptedId))});
  }
  if (auto bucket = NANOGetMessage<PSMEncryptedBucket>(message, PSMEncryptedResponse::kEncryptedBucket)) {
    response.encrypted_bucket = bucketFromMessage(*bucket);
  }
  if (auto bucket = NANOGetMessage<PSMEncryptedBucket>(message, PSMEncryptedResponse::kBinnedEncryptedBucket)) {
    response.binned_encrypted_bucket = bucketFromMessage(*bucket);
  }
  // The response number is not read: the client never uses it.
  if (auto metadata =
          NANOGetMessage<PSMEncryptedResponseMetadata>(message, PSMEncryptedResponse::kResponseMetadata)) {
    response.response_metadata.bin_count = NANOGetInt32(metadata, PSMEncryptedResponseMetadata::kBinCount);
    response.response_metadata.encryption_scheme =
        NANOGetInt32(metadata, PSMEncryptedResponseMetadata::kEncryptionScheme);
  }
  return response;
}

}  // namespace

void APMSerializePSMRequest(const pm::PrivateMembershipBlindersRequest& request, std::string* output) {
  output->clear();
  auto message = std::make_shared<PSMPrivateMembershipBlindersRequest>();
  if (request.use_case != 0) {
    NANOSetInt32(message, PSMPrivateMembershipBlindersRequest::kUseCase, request.use_case);
  }
  if (request.request_number != 0) {
    NANOSetInt64(message, PSMPrivateMembershipBlindersRequest::kRequestNumber,
                 static_cast<int64_t>(request.request_number));
  }
  auto parameters = std::make_shared<PSMPrivateMembershipBlindersParameters>();
  if (request.parameters.hashed_non_sensitive_id_prefix_bit_length != 0) {
    NANOSetInt32(parameters, PSMPrivateMembershipBlindersParameters::kHashedNonSensitiveIdPrefixBitLength,
                 request.parameters.hashed_non_sensitive_id_prefix_bit_length);
  }
  if (request.parameters.hash_type != 0) {
    NANOSetInt32(parameters, PSMPrivateMembershipBlindersParameters::kHashType, request.parameters.hash_type);
  }
  NANOSetMessage(message, PSMPrivateMembershipBlindersRequest::kParameters, parameters);

  std::vector<std::shared_ptr<PSMEncryptedRequest>> entries;
  entries.reserve(request.encrypted_request.size());
  for (const pm::EncryptedRequest& entry : request.encrypted_request) {
    auto item = std::make_shared<PSMEncryptedRequest>();
    setBytesIfNotEmpty(item, PSMEncryptedRequest::kId, entry.id);
    setBytesIfNotEmpty(item, PSMEncryptedRequest::kHashedBucketId, entry.hashed_bucket_id);
    setBytesIfNotEmpty(item, PSMEncryptedRequest::kEncryptedId, entry.encrypted_id);
    entries.push_back(std::move(item));
  }
  if (!entries.empty()) NANOSetArray(message, PSMPrivateMembershipBlindersRequest::kEncryptedRequest, entries);

  std::optional<platform::Data> bytes = message->protoBuffer();
  if (bytes) output->assign(bytes->begin(), bytes->end());
}

absl::StatusOr<pm::PrivateMembershipBlindersResponse> APMDeserializePSMResponse(const std::string& bytes) {
  auto message = PSMPrivateMembershipBlindersResponse::initWithBuffer(std::string_view(bytes));
  if (message == nullptr) return absl::InvalidArgumentError("Failed to deserialize PSM Response.");
  pm::PrivateMembershipBlindersResponse response;
  for (const std::shared_ptr<PSMEncryptedResponse>& item : NANOGetArray<std::shared_ptr<PSMEncryptedResponse>>(
           message, PSMPrivateMembershipBlindersResponse::kEncryptedResponse)) {
    response.encrypted_response.push_back(responseFromMessage(*item));
  }
  return response;
}
