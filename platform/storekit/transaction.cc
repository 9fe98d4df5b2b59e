/*
 * Keeps one process-wide device-verification identifier behind a mutex, made lazily as UUID text
 * on first read unless set earlier. It stamps a transaction with a fresh nonce and the SHA-384
 * digest of the lower-cased nonce followed by the lower-cased identifier, or empty Data when there
 * is no identifier.
 */
#include "platform/storekit/transaction.h"

#include <cctype>
#include <mutex>

#include "platform/security/digest.h"
#include "platform/security/uuid.h"

namespace platform::storekit2 {

namespace {

struct State {
  std::mutex mutex;
  bool made = false;
  std::optional<std::string> identifier;
};

State& state() {
  static auto* s = new State();
  return *s;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<std::string> AppStore::deviceVerificationID() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // made stays true after a set of none, so a cleared identifier reads as none and is not replaced
  // by a new UUID.
  if (!s.made) {
    s.made = true;
    s.identifier = makeUUIDString();
  }
  return s.identifier;
}

void AppStore::setDeviceVerificationID(std::optional<std::string> identifier) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.made = true;
  s.identifier = std::move(identifier);
}

Transaction makeTransactionForThisDevice(Transaction transaction) {
  transaction.deviceVerificationNonce = makeUUIDString();
  const auto device = AppStore::deviceVerificationID();
  transaction.deviceVerification =
      device ? sha384Digest(lower(transaction.deviceVerificationNonce) + lower(*device)) : Data{};
  return transaction;
}

}  // namespace platform::storekit2
