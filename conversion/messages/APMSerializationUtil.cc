#include "conversion/messages/APMSerializationUtil.h"

#include <cstring>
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

void setBytesIfNotEmpty(NANOMessageRef message, int32_t index, const std::string& bytes) {
  if (!bytes.empty()) NANOSetBytes(message, index, std::string_view(bytes));
}

// The decoded answer is read in place, from the records the decoder made (their layout is the
// runtime's, NANORuntime.h): the accessors hand out deep copies of sub-messages, which would copy
// a bucket once with its response, again on its own and once more per entry's metadata before its
// bytes reach the client's record, where each is copied exactly once here. A slot whose kind word
// is not the field's reads as absent.
const void* slotOf(const MessageInfo* record, int32_t index, uint32_t kind, bool repeated) {
  if (record == nullptr) return nullptr;
  const uint32_t type = record->types[index];
  if ((type & kind) == 0 || ((type & kNANORepeated) != 0) != repeated) return nullptr;
  return record->fields[index];
}

// A singular bytes field; empty when absent.
std::string bytesAt(const MessageInfo* record, int32_t index) {
  const auto* block = static_cast<const NANOArray*>(slotOf(record, index, kNANOBytes, false));
  if (block == nullptr || block->data == nullptr) return std::string();
  return std::string(static_cast<const char*>(block->data), block->count);
}

// A singular enumeration or int32 field; 0 when absent.
int32_t int32At(const MessageInfo* record, int32_t index) {
  const void* cell = slotOf(record, index, kNANOInt32 | kNANOEnum, false);
  if (cell == nullptr) return 0;
  uint64_t value = 0;
  std::memcpy(&value, cell, sizeof(value));
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// A singular sub-message; null when absent.
const MessageInfo* messageAt(const MessageInfo* record, int32_t index) {
  return static_cast<const MessageInfo*>(slotOf(record, index, kNANOMessage, false));
}

// Calls `visit` with each item of a repeated field of the given kind, in order.
template <typename Visit>
void forEachItem(const MessageInfo* record, int32_t index, uint32_t kind, Visit visit) {
  const auto* header = static_cast<const NANOArray*>(slotOf(record, index, kind, true));
  if (header == nullptr || header->data == nullptr) return;
  auto* const* items = static_cast<void* const*>(header->data);
  for (uint32_t i = 0; i < header->count; ++i) {
    if (items[i] != nullptr) visit(items[i]);
  }
}

// The items of a repeated bytes field, appended to `out`.
void appendBytesItems(const MessageInfo* record, int32_t index, std::vector<std::string>* out) {
  forEachItem(record, index, kNANOBytes, [out](const void* item) {
    const auto* block = static_cast<const NANOArray*>(item);
    if (block->count == 0 || block->data == nullptr) {
      out->emplace_back();
    } else {
      out->emplace_back(static_cast<const char*>(block->data), block->count);
    }
  });
}

pm::EncryptedBucket bucketFromRecord(const MessageInfo* record) {
  pm::EncryptedBucket bucket;
  appendBytesItems(record, PSMEncryptedBucket::kEncryptedId, &bucket.encrypted_id);
  appendBytesItems(record, PSMEncryptedBucket::kEncryptedValue, &bucket.encrypted_value);
  using Metadata = PSMPrivateMembershipBlindersIdValuePairMetadata;
  forEachItem(record, PSMEncryptedBucket::kMetadata, kNANOMessage, [&bucket](const void* item) {
    const auto* entry = static_cast<const MessageInfo*>(item);
    pm::PrivateMembershipBlindersIdValuePairMetadata metadata;
    metadata.unencrypted_metadata = bytesAt(entry, Metadata::kUnencryptedMetadata);
    // Always present, so that a reader of the record never meets an absent key.
    metadata.metadata_key = bytesAt(entry, Metadata::kMetadataKey);
    bucket.metadata.push_back(std::move(metadata));
  });
  return bucket;
}

pm::EncryptedResponse responseFromRecord(const MessageInfo* record) {
  pm::EncryptedResponse response;
  response.response_metadata.bin_count = 0;
  response.response_metadata.encryption_scheme = 1;
  forEachItem(record, PSMEncryptedResponse::kDoublyEncryptedId, kNANOMessage, [&response](const void* item) {
    const auto* id = static_cast<const MessageInfo*>(item);
    response.doubly_encrypted_id.push_back({bytesAt(id, PSMDoublyEncryptedId::kEncryptedId),
                                            bytesAt(id, PSMDoublyEncryptedId::kDoublyEncryptedId)});
  });
  if (const MessageInfo* bucket = messageAt(record, PSMEncryptedResponse::kEncryptedBucket)) {
    response.encrypted_bucket = bucketFromRecord(bucket);
  }
  if (const MessageInfo* bucket = messageAt(record, PSMEncryptedResponse::kBinnedEncryptedBucket)) {
    response.binned_encrypted_bucket = bucketFromRecord(bucket);
  }
  // The response number is not read: the client never uses it.
  if (const MessageInfo* metadata = messageAt(record, PSMEncryptedResponse::kResponseMetadata)) {
    response.response_metadata.bin_count = int32At(metadata, PSMEncryptedResponseMetadata::kBinCount);
    response.response_metadata.encryption_scheme =
        int32At(metadata, PSMEncryptedResponseMetadata::kEncryptionScheme);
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
  // The message owns the records read below until it goes at the end of this call.
  forEachItem(message->messageInfo(), PSMPrivateMembershipBlindersResponse::kEncryptedResponse, kNANOMessage,
              [&response](const void* item) {
                response.encrypted_response.push_back(responseFromRecord(static_cast<const MessageInfo*>(item)));
              });
  return response;
}
