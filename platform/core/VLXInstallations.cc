/*
 * Gives each app container one installation ID: 16 secure random bytes with the top four bits
 * forced to 0111, written as web-safe Base64 without padding, and kept in a plist at storePath().
 * The public calls move straight onto the object's serial queue_, where loadOrCreate() and
 * remove() do the file work and keep cachedID_. The result is then posted to the caller's queue,
 * or to the main queue when none is given. A new or deleted stored ID posts the change
 * notification. One shared object is kept behind a mutex and made again after resetForTesting().
 */
#include "platform/core/VLXInstallations.h"

#include <cerrno>
#include <mutex>

#include "platform/core/VLXVersion.h"
#include "platform/foundation/app_container.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/security/secure_random.h"

namespace {

// Message codes of the installations library.
constexpr const char* kCodeStoredIDInvalid = "I-FIS002001";
// Tags for the system log, used both when a stored ID is replaced and when storing or deleting
// fails.
constexpr const char* kCodeStoreFailed = "I-FIS002002";

// 16 bytes become 22 characters: five full 3-byte groups give 20, and the last lone byte gives 2
// more.
constexpr size_t kIDBytes = 16;
constexpr size_t kIDLength = 22;
constexpr const char kWebSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each 3-byte group forms a 24-bit value that is cut into four 6-bit alphabet indexes. A tail of 1
// byte gives 2 characters and a tail of 2 bytes gives 3. No '=' is added, so the length stays 22
// for 16 bytes.
std::string webSafeBase64WithoutPadding(const platform::Data& bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Example: the bytes 0x70 0x00 0x00 give v = 0x700000, and v >> 18 = 28, which is 'c'. A first
    // byte of 0x7F gives 31, which is 'f'.
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kWebSafeAlphabet[(v >> 18) & 63]);
    out.push_back(kWebSafeAlphabet[(v >> 12) & 63]);
    out.push_back(kWebSafeAlphabet[(v >> 6) & 63]);
    out.push_back(kWebSafeAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The leftover bytes are placed at the top of v, so the sextets written from them are the same
    // ones a full group would give. Their unused low bits stay zero.
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kWebSafeAlphabet[(v >> 18) & 63]);
    out.push_back(kWebSafeAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kWebSafeAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Builds a kVLXInstallationsErrorDomain error whose user info holds the description. When the
// lower-level cause is given, it is also stored under the underlying-error key.
platform::Error installationsError(int64_t code, const std::string& description,
                                   const std::optional<platform::Error>& underlying = std::nullopt) {
  platform::Dictionary userInfo{{platform::kLocalizedDescriptionKey, platform::Object(description)}};
  if (underlying) userInfo[platform::kUnderlyingErrorKey] = underlying->toObject();
  return platform::Error(kVLXInstallationsErrorDomain, code, std::move(userInfo));
}

// Allocated once and never freed, so the mutex stays usable even while statics are being destroyed
// at exit.
std::mutex& sharedMutex() {
  static auto* const mu = new std::mutex;
  return *mu;
}

// Also never freed, for the same reason as the mutex. It is only read or written while
// sharedMutex() is held.
std::shared_ptr<VLXInstallations>& sharedObject() {
  static auto* const object = new std::shared_ptr<VLXInstallations>;
  return *object;
}

}  // namespace

// Made lazily under the mutex, so concurrent first callers all get the same object. After
// resetForTesting() a new object starts with an empty cache.
std::shared_ptr<VLXInstallations> VLXInstallations::installations() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  std::shared_ptr<VLXInstallations>& object = sharedObject();
  if (!object) object = std::make_shared<VLXInstallations>();
  return object;
}

// Work already queued holds its own shared_ptr to the old object, so that work finishes against
// the old object even after this reset.
void VLXInstallations::resetForTesting() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  sharedObject().reset();
}

std::string VLXInstallations::storePath() {
  return platform::joinPath(platform::AppContainer::applicationSupportDirectory(),
                            "Vorlix/Installations/installation.plist");
}

bool VLXInstallations::isValidInstallationID(std::string_view id) {
  if (id.size() != kIDLength) return false;
  // The first character carries the bits 0111 followed by two random bits.
  if (id[0] < 'c' || id[0] > 'f') return false;
  // Only the web-safe alphabet is accepted. A '+' or '/' from standard Base64 makes the ID
  // invalid.
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> VLXInstallations::makeInstallationID(platform::Error* error) {
  platform::Error randomError;
  std::optional<platform::Data> bytes = platform::secureRandomBytes(kIDBytes, &randomError);
  // A result of the wrong size is treated the same way as a failed read of random bytes.
  if (!bytes || bytes->size() != kIDBytes) {
    platform::setError(error, installationsError(kVLXInstallationsErrorCodeRandom,
                                                 "No secure random bytes for a new installation ID.", randomError));
    return std::nullopt;
  }
  (*bytes)[0] = static_cast<uint8_t>(0x70 | ((*bytes)[0] & 0x0F));
  return webSafeBase64WithoutPadding(*bytes);
}

VLXInstallations::VLXInstallations() : queue_(platform::DispatchQueue::serial("com.vorlix.installations")) {}

// Does two hops: the lookup runs on queue_, then the completion is posted to `queue`. Because of
// this, the completion never runs inside this call, even when the ID is already cached. Capturing
// `self` keeps the object alive until the work is done.
void VLXInstallations::installationIDWithCompletion(IDCompletion completion,
                                                    std::shared_ptr<platform::DispatchQueue> queue) {
  if (!queue) queue = platform::DispatchQueue::main();
  std::shared_ptr<VLXInstallations> self = shared_from_this();
  queue_->async([self, completion = std::move(completion), queue] {
    platform::Error error;
    std::optional<std::string> id = self->loadOrCreate(&error);
    // With no completion, the ID is still loaded or made and stored; only the answer is dropped.
    if (!completion) return;
    std::optional<platform::Error> failure;
    if (!id) failure = error;
    // The error is passed only when no ID came back. A successful lookup sends no error.
    queue->async([completion, id, failure] { completion(id, failure); });
  });
}

// Uses the same two-hop pattern as installationIDWithCompletion.
void VLXInstallations::deleteInstallation(DeleteCompletion completion,
                                          std::shared_ptr<platform::DispatchQueue> queue) {
  if (!queue) queue = platform::DispatchQueue::main();
  std::shared_ptr<VLXInstallations> self = shared_from_this();
  queue_->async([self, completion = std::move(completion), queue] {
    std::optional<platform::Error> failure = self->remove();
    if (!completion) return;
    queue->async([completion, failure] { completion(failure); });
  });
}

// The cache is keyed by path. A new container changes storePath(), so the cache misses and the
// file at the new path is read.
std::optional<std::string> VLXInstallations::loadOrCreate(platform::Error* error) {
  std::string path = storePath();
  if (cachedID_ && cachedPath_ == path) return cachedID_;
  // Cleared before the file is read, so any failure below leaves nothing cached and the next call
  // reads the file again.
  cachedID_.reset();

  platform::Error readError;
  std::optional<platform::Object> stored = platform::readPlistFile(path, &readError);
  if (stored) {
    const platform::Object* id = stored->get(kVLXInstallationIDKey);
    // The value must be a string and also pass the format check. A wrong type or a wrong form
    // falls through to making a new ID.
    if (id && id->isString() && isValidInstallationID(*id->asString())) {
      cachedPath_ = path;
      cachedID_ = *id->asString();
      return cachedID_;
    }
    VLXCoreLog(kVLXLoggerInstallations, kCodeStoredIDInvalid,
               "The stored installation ID at " + path + " is not valid; a new one is made.");
  } else if (readError.domain() == platform::kPOSIXErrorDomain && readError.code() != ENOENT) {
    // The file is there but unreadable: keep it (it may hold the ID) and report.
    platform::setError(error, installationsError(kVLXInstallationsErrorCodeStoreRead,
                                                 "The installation ID cannot be read.", readError));
    // The unreadable file is neither overwritten nor cached, so the ID it may hold can still be
    // read later.
    return std::nullopt;
  } else if (readError.domain() != platform::kPOSIXErrorDomain) {
    VLXCoreLog(kVLXLoggerInstallations, kCodeStoredIDInvalid,
               "The stored installation ID at " + path + " cannot be parsed (" + readError.description() +
                   "); a new one is made.");
  }

  // On failure, makeInstallationID has already filled `error` with the random-bytes error.
  std::optional<std::string> id = makeInstallationID(error);
  if (!id) return std::nullopt;

  platform::Error writeError;
  // The folder is created first. Because && short-circuits, the plist is not written when the
  // folder cannot be made, and writeError holds whichever step failed.
  bool written = platform::FileSystem::current().createDirectories(platform::parentPath(path), &writeError) &&
                 platform::writePlistFile(path, platform::Object(platform::Dictionary{{kVLXInstallationIDKey, *id}}),
                                          platform::PlistFormat::kXML, &writeError);
  // Nothing is cached here, so the next request makes a fresh ID and tries to store it again.
  if (!written) {
    VLXCoreLog(kVLXLoggerInstallations, kCodeStoreFailed,
               "The installation ID cannot be stored: " + writeError.description());
    platform::setError(error, installationsError(kVLXInstallationsErrorCodeStoreWrite,
                                                 "The installation ID cannot be stored.", writeError));
    return std::nullopt;
  }
  cachedPath_ = path;
  cachedID_ = id;
  // Posted only after the write succeeds. A cached or read-back ID returns earlier and posts
  // nothing.
  postDidChange();
  return id;
}

// A missing file counts as success with no notification. Any other failure keeps cachedID_, since
// the file is still there.
std::optional<platform::Error> VLXInstallations::remove() {
  std::string path = storePath();
  platform::Error removeError;
  if (!platform::FileSystem::current().removeItem(path, &removeError)) {
    if (removeError.domain() == platform::kPOSIXErrorDomain && removeError.code() == ENOENT) {
      cachedID_.reset();
      return std::nullopt;
    }
    VLXCoreLog(kVLXLoggerInstallations, kCodeStoreFailed,
               "The installation ID cannot be deleted: " + removeError.description());
    return installationsError(kVLXInstallationsErrorCodeStoreWrite, "The installation ID cannot be deleted.",
                              removeError);
  }
  cachedID_.reset();
  postDidChange();
  return std::nullopt;
}

// The sender is this object as a const platform::Instance*, with no user info.
void VLXInstallations::postDidChange() {
  platform::NotificationCenter::defaultCenter().post(kVLXInstallationIDDidChangeNotification,
                                                     static_cast<const platform::Instance*>(this));
}
