// VLXInstallations: the installations library's installation ID, one per app installation.
//
// The ID is 22 characters of URL-safe Base64 without padding over 16 secure random bytes whose
// first 4 bits are 0111 (so it starts with c, d, e or f). It is kept in the app container,
// in "<Application Support>/Vorlix/Installations/installation.plist" (an XML plist
// { "installationID": <ID> }, written atomically), so it survives a relaunch and a new container
// (a reinstall) gets a new one.
//
// installationIDWithCompletion(completion, queue) calls `completion` exactly once, always later
// (never inside the call), on `queue`, or on the main queue when none is given, with the ID or
// with an error (kVLXInstallationsErrorDomain). The file work runs on the library's own serial
// queue, never on the caller's thread. On the first request of a container the ID is made and
// stored; when it cannot be stored (or no secure random bytes can be had) the completion gets the
// error, nothing is kept, and the next request tries again. A stored file that cannot be parsed or
// holds no valid ID is replaced by a new ID (logged); a file that exists but cannot be read gives
// an error and is left alone.
//
// kVLXInstallationIDDidChangeNotification is posted on the default notification center, from the
// library's queue, with the installations object (as `const platform::Instance*`) as sender and no
// user info, whenever the stored ID changes: a new ID stored (the first one included) and a stored
// ID deleted by deleteInstallation.
#ifndef PLATFORM_CORE_VLXINSTALLATIONS_H_
#define PLATFORM_CORE_VLXINSTALLATIONS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

inline constexpr const char* kVLXInstallationIDDidChangeNotification = "VLXInstallationIDDidChangeNotification";

inline constexpr const char* kVLXInstallationsErrorDomain = "com.vorlix.installations";
enum VLXInstallationsErrorCode : int64_t {
  kVLXInstallationsErrorCodeStoreRead = 1,   // the stored ID exists but cannot be read
  kVLXInstallationsErrorCodeStoreWrite = 2,  // the ID cannot be stored or deleted
  kVLXInstallationsErrorCodeRandom = 3,      // no secure random bytes for a new ID
};

// The key of the ID in the stored plist.
inline constexpr const char* kVLXInstallationIDKey = "installationID";

class VLXInstallations : public platform::Instance, public std::enable_shared_from_this<VLXInstallations> {
 public:
  using IDCompletion =
      std::function<void(std::optional<std::string> installationID, std::optional<platform::Error> error)>;
  using DeleteCompletion = std::function<void(std::optional<platform::Error> error)>;

  // The shared object (made on first use).
  static std::shared_ptr<VLXInstallations> installations();
  // Tests: drops the shared object, as a relaunch does; work already queued still completes.
  static void resetForTesting();

  // Where the ID of the current app container is kept.
  static std::string storePath();
  // Whether `id` has the form of an installation ID.
  static bool isValidInstallationID(std::string_view id);
  // A new ID from 16 secure random bytes, or none with `error` filled.
  static std::optional<std::string> makeInstallationID(platform::Error* error);

  VLXInstallations();

  void installationIDWithCompletion(IDCompletion completion,
                                    std::shared_ptr<platform::DispatchQueue> queue = nullptr);
  // Removes the stored ID (a missing one is not an error); the next request makes a new one.
  void deleteInstallation(DeleteCompletion completion, std::shared_ptr<platform::DispatchQueue> queue = nullptr);

  std::string className() const override { return "VLXInstallations"; }

 private:
  // On queue_: the stored ID, made and stored when there is none.
  std::optional<std::string> loadOrCreate(platform::Error* error);
  std::optional<platform::Error> remove();
  void postDidChange();

  std::shared_ptr<platform::DispatchQueue> queue_;
  // Touched on queue_ only: the ID known for the container at cachedPath_.
  std::string cachedPath_;
  std::optional<std::string> cachedID_;
};

#endif  // PLATFORM_CORE_VLXINSTALLATIONS_H_
