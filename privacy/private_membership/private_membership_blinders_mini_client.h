// The client side of the private-set-membership protocol.
//
// Create() takes the caller's identifier pairs and parameters; CreateRequest() hashes each
// pair's non-sensitive id into a short bucket id and encrypts the pair with a commutative
// elliptic-curve cipher under a key that never leaves this object (padding with dummy entries up
// to the requested number of distinct bucket ids); ProcessResponse() removes this key's layer
// from each point the server answered, matches its hash against the bucket's prefixes and
// decrypts the values of the matching entries. One object serves one request and its answer.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_PRIVATE_MEMBERSHIP_BLINDERS_MINI_CLIENT_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_PRIVATE_MEMBERSHIP_BLINDERS_MINI_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/blinders/cpp/ec_commutative_cipher.h"
#include "privacy/private_membership/private_membership_blinders.h"

namespace private_membership::blinders {

class PrivateMembershipBlindersMiniClient {
 public:
  // InvalidArgument for a negative prefix bit length, a hash type other than 1 or 2, or a
  // max_hash_prefixes_count above min(2^prefix bit length / 2, 65,536) (a count of 1 always
  // passes), so that padding a request stays cheap; cipher failures pass through.
  static absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>> Create(
      const std::vector<IdValuePair>& id_value_pairs,
      const PrivateMembershipBlindersParameters& parameters);

  // The same with a caller-supplied context (its RandomBytes feeds the dummy entries); for tests.
  static absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>> CreateWithContext(
      const std::vector<IdValuePair>& id_value_pairs,
      const PrivateMembershipBlindersParameters& parameters,
      std::unique_ptr<::blinders::Context> context);

  PrivateMembershipBlindersMiniClient(const PrivateMembershipBlindersMiniClient&) = delete;
  PrivateMembershipBlindersMiniClient& operator=(const PrivateMembershipBlindersMiniClient&) =
      delete;
  ~PrivateMembershipBlindersMiniClient();

  // One entry per pair, plus dummy entries until the request holds max_hash_prefixes_count
  // distinct bucket ids (then all entries are sorted by encrypted id). Padding that does not
  // reach the count within a bounded number of dummies fails with InvalidArgument.
  absl::StatusOr<PrivateMembershipBlindersRequest> CreateRequest(int32_t use_case);

  // One result per answered real entry, in answer order; all or nothing.
  absl::StatusOr<std::vector<MembershipResult>> ProcessResponse(
      const PrivateMembershipBlindersResponse& response);
  // The same for an answer read as views of its bytes: the same results and failures.
  absl::StatusOr<std::vector<MembershipResult>> ProcessResponse(
      const PrivateMembershipBlindersResponseView& response);

 private:
  PrivateMembershipBlindersMiniClient(std::vector<IdValuePair> id_value_pairs,
                                      const PrivateMembershipBlindersParameters& parameters,
                                      std::unique_ptr<::blinders::ECCommutativeCipher> cipher,
                                      std::unique_ptr<::blinders::Context> context);

  absl::StatusOr<std::vector<EncryptedRequest>> CreateEncryptedRequests();
  absl::StatusOr<EncryptedRequest> CreateEncryptedRequest(const IdValuePair& pair);
  // For both forms of an answer (owning records and views).
  template <typename Answer>
  absl::StatusOr<std::vector<MembershipResult>> ProcessAnswer(const Answer& answer);
  template <typename Response>
  absl::StatusOr<std::vector<MembershipResult>> ProcessEncryptedResponse(const Response& response);
  template <typename Response>
  absl::StatusOr<MembershipResult> ProcessEncryptedBucket(const std::string& decrypted_id,
                                                          const Response& response);

  const std::vector<IdValuePair> id_value_pairs_;
  // Encrypted id -> index into id_value_pairs_; no index marks a dummy entry.
  absl::flat_hash_map<std::string, std::optional<int32_t>> encrypted_id_to_index_;
  const PrivateMembershipBlindersParameters parameters_;
  const std::unique_ptr<::blinders::ECCommutativeCipher> cipher_;
  const std::unique_ptr<::blinders::Context> context_;
};

}  // namespace private_membership::blinders

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_PRIVATE_MEMBERSHIP_BLINDERS_MINI_CLIENT_H_
