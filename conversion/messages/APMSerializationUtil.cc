#include "conversion/messages/APMSerializationUtil.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
#include "nano/NANOVarint.h"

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


// ---- The answer as servers write it, read straight from its bytes ----
//
// Every answer a server writes uses each field of the .proto file once in its own wire type, with
// short tags, varints and lengths. Such bytes are read here without the runtime's records; the
// runtime reads them to the very same values (a singular field met once, an int32 taken as its low
// 32 bits, an absent string empty), but would allocate and free a record per entry and copy every
// entry twice. Anything outside that form (an unknown or repeated singular field, another wire
// type, a long or overlong varint, a truncated value, a string longer than the runtime keeps) is
// not judged here: the runtime decodes it, and refuses it, as it always has.
struct WireCursor {
  const uint8_t* at;
  const uint8_t* end;

  bool done() const { return at == end; }

  // A varint of at most five bytes whose value fits 32 bits.
  bool varint(uint32_t* value) {
    uint64_t result = 0;
    for (int i = 0; i < 5; ++i) {
      if (at == end) return false;
      const uint8_t byte = *at++;
      result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        if (result > UINT32_MAX) return false;
        *value = static_cast<uint32_t>(result);
        return true;
      }
    }
    return false;
  }

  // A one-byte tag: field number and wire type.
  bool tag(uint32_t* field, uint32_t* wireType) {
    if (at == end || *at >= 0x80) return false;
    const uint8_t byte = *at++;
    *field = byte >> 3;
    *wireType = byte & 7;
    return *field != 0;
  }

  // A length-delimited value, within the message and no longer than the runtime keeps a string.
  bool lengthDelimited(WireCursor* value) {
    uint32_t length = 0;
    if (!varint(&length) || length > kNANOMaxStringLength || length > static_cast<size_t>(end - at)) return false;
    *value = WireCursor{at, at + length};
    at += length;
    return true;
  }
  // A string value, viewed in place.
  bool bytes(absl::string_view* out) {
    WireCursor value;
    if (!lengthDelimited(&value)) return false;
    *out = absl::string_view(reinterpret_cast<const char*>(value.at), static_cast<size_t>(value.end - value.at));
    return true;
  }
};

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireLengthDelimited = 2;

// Marks a singular field as met; false when it was met before (the runtime's merging rules decide).
bool firstTime(uint32_t field, uint32_t* seen) {
  const uint32_t bit = uint32_t{1} << field;
  if ((*seen & bit) != 0) return false;
  *seen |= bit;
  return true;
}

// Reads the fields of a message whose fields all have `wireType`, handing each to `read(field)`,
// which reads its value from `in`; with `singular`, a field may come only once (the runtime's
// merging rules decide a second one). False at the first field that is not read.
template <typename Read>
bool readFields(WireCursor* in, uint32_t wireType, bool singular, Read&& read) {
  uint32_t seen = 0;
  while (!in->done()) {
    uint32_t field, type;
    if (!in->tag(&field, &type) || type != wireType || (singular && !firstTime(field, &seen)) || !read(field)) {
      return false;
    }
  }
  return true;
}

bool readMetadata(WireCursor in, pm::IdValuePairMetadataView* metadata) {
  return readFields(&in, kWireLengthDelimited, true, [&](uint32_t field) {
    switch (field) {
      case 1:
        return in.bytes(&metadata->unencrypted_metadata);
      case 3:
        return in.bytes(&metadata->metadata_key);
      default:
        return false;
    }
  });
}

bool readBucket(WireCursor in, pm::EncryptedBucketView* bucket) {
  return readFields(&in, kWireLengthDelimited, false, [&](uint32_t field) {
    switch (field) {
      case 1:
        return in.bytes(&bucket->encrypted_id.emplace_back());
      case 2:
        return in.bytes(&bucket->encrypted_value.emplace_back());
      case 3: {
        WireCursor value;
        return in.lengthDelimited(&value) && readMetadata(value, &bucket->metadata.emplace_back());
      }
      default:
        return false;
    }
  });
}

bool readDoublyEncryptedId(WireCursor in, pm::DoublyEncryptedIdView* id) {
  return readFields(&in, kWireLengthDelimited, true, [&](uint32_t field) {
    switch (field) {
      case 1:
        return in.bytes(&id->encrypted_id);
      case 2:
        return in.bytes(&id->doubly_encrypted_id);
      default:
        return false;
    }
  });
}

bool readResponseMetadata(WireCursor in, pm::EncryptedResponseMetadata* metadata) {
  // Present, the message's own default (0) replaces the record's for a field it lacks.
  metadata->bin_count = 0;
  metadata->encryption_scheme = 0;
  return readFields(&in, kWireVarint, true, [&](uint32_t field) {
    uint32_t value;
    if (!in.varint(&value)) return false;
    switch (field) {
      case 2:
        metadata->bin_count = static_cast<int32_t>(value);
        return true;
      case 3:
        metadata->encryption_scheme = static_cast<int32_t>(value);
        return true;
      default:
        return false;
    }
  });
}

bool readResponse(WireCursor in, pm::EncryptedResponseView* response) {
  response->response_metadata.bin_count = 0;
  response->response_metadata.encryption_scheme = 1;
  uint32_t seen = 0;
  while (!in.done()) {
    uint32_t field, wireType;
    if (!in.tag(&field, &wireType)) return false;
    if (field == 6) {
      // The response number: not read, but its form is checked as the runtime checks it.
      uint32_t ignored;
      if (wireType != kWireVarint || !firstTime(field, &seen) || !in.varint(&ignored)) return false;
      continue;
    }
    WireCursor value;
    if (wireType != kWireLengthDelimited || !in.lengthDelimited(&value)) return false;
    bool read = false;
    switch (field) {
      case 1:
        read = readDoublyEncryptedId(value, &response->doubly_encrypted_id.emplace_back());
        break;
      case 2:
        read = firstTime(field, &seen) && readBucket(value, &response->encrypted_bucket);
        break;
      case 5:
        read = firstTime(field, &seen) && readBucket(value, &response->binned_encrypted_bucket);
        break;
      case 7:
        read = firstTime(field, &seen) && readResponseMetadata(value, &response->response_metadata);
        break;
      default:
        break;
    }
    if (!read) return false;
  }
  return true;
}

// The answer in the servers' form, as views of its bytes; nullopt for anything else (the runtime
// decides those).
std::optional<pm::PrivateMembershipBlindersResponseView> readServerForm(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  WireCursor in{reinterpret_cast<const uint8_t*>(bytes.data()), reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()};
  pm::PrivateMembershipBlindersResponseView response;
  const bool read = readFields(&in, kWireLengthDelimited, false, [&](uint32_t field) {
    WireCursor value;
    return field == 1 && in.lengthDelimited(&value) && readResponse(value, &response.encrypted_response.emplace_back());
  });
  if (!read) return std::nullopt;
  return response;
}

}  // namespace

namespace {

// ---- The request's wire bytes, written directly ----
//
// The request is a handful of fields: its bytes are written straight into the output in field
// order, as the runtime writes them, without a message object per entry and an encoding pass.
// Negative int32 and enumeration values, whose encoding the runtime decides, go through it.

// A bytes field's size with its one-byte tag; none when empty.
size_t bytesFieldSize(const std::string& bytes) {
  return bytes.empty() ? 0 : 1 + NANOVarintSize(bytes.size()) + bytes.size();
}

void appendBytesField(uint8_t tag, const std::string& bytes, std::string* out) {
  if (bytes.empty()) return;
  out->push_back(static_cast<char>(tag));
  NANOAppendVarint(out, bytes.size());
  out->append(bytes);
}

// A varint field's size with its one-byte tag; none when zero.
size_t varintFieldSize(uint64_t value) { return value == 0 ? 0 : 1 + NANOVarintSize(value); }

void appendVarintField(uint8_t tag, uint64_t value, std::string* out) {
  if (value == 0) return;
  out->push_back(static_cast<char>(tag));
  NANOAppendVarint(out, value);
}

bool writeRequestDirectly(const pm::PrivateMembershipBlindersRequest& request, std::string* output) {
  const pm::PrivateMembershipBlindersParameters& parameters = request.parameters;
  if (request.use_case < 0 || parameters.hash_type < 0 || parameters.hashed_non_sensitive_id_prefix_bit_length < 0) {
    return false;
  }
  for (const pm::EncryptedRequest& entry : request.encrypted_request) {
    for (const std::string* bytes : {&entry.hashed_bucket_id, &entry.encrypted_id, &entry.id}) {
      if (bytes->size() > kNANOMaxStringLength) return false;  // the runtime's limit decides
    }
  }
  const auto entrySize = [](const pm::EncryptedRequest& entry) {
    return bytesFieldSize(entry.hashed_bucket_id) + bytesFieldSize(entry.encrypted_id) + bytesFieldSize(entry.id);
  };
  const uint64_t hashType = static_cast<uint32_t>(parameters.hash_type);
  const uint64_t prefixBits = static_cast<uint32_t>(parameters.hashed_non_sensitive_id_prefix_bit_length);
  const size_t parametersSize = varintFieldSize(hashType) + varintFieldSize(prefixBits);
  const uint64_t requestNumber = static_cast<uint64_t>(static_cast<int64_t>(request.request_number));
  size_t total = 1 + NANOVarintSize(parametersSize) + parametersSize +
                 varintFieldSize(static_cast<uint32_t>(request.use_case)) + varintFieldSize(requestNumber);
  for (const pm::EncryptedRequest& entry : request.encrypted_request) {
    const size_t size = entrySize(entry);
    total += 1 + NANOVarintSize(size) + size;
  }
  output->clear();
  output->reserve(total);
  for (const pm::EncryptedRequest& entry : request.encrypted_request) {
    output->push_back(0x0A);  // 1: encrypted_request
    NANOAppendVarint(output, entrySize(entry));
    appendBytesField(0x0A, entry.hashed_bucket_id, output);  // 1
    appendBytesField(0x12, entry.encrypted_id, output);      // 2
    appendBytesField(0x1A, entry.id, output);                // 3
  }
  output->push_back(0x12);  // 2: parameters, always written
  NANOAppendVarint(output, parametersSize);
  appendVarintField(0x10, hashType, output);    // 2: hash_type
  appendVarintField(0x18, prefixBits, output);  // 3: hashed_non_sensitive_id_prefix_bit_length
  appendVarintField(0x18, static_cast<uint32_t>(request.use_case), output);  // 3: use_case
  appendVarintField(0x20, requestNumber, output);                           // 4: request_number
  return true;
}

}  // namespace

void APMSerializePSMRequest(const pm::PrivateMembershipBlindersRequest& request, std::string* output) {
  if (!writeRequestDirectly(request, output)) APMSerializePSMRequestWithRuntime(request, output);
}

void APMSerializePSMRequestWithRuntime(const pm::PrivateMembershipBlindersRequest& request, std::string* output) {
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

std::optional<pm::PrivateMembershipBlindersResponseView> APMReadPSMResponseView(std::string_view bytes) {
  return readServerForm(bytes);
}
