// VLXOptions: the app's configuration as the core reads it at configure time.
//
// Sources:
//   vorlixAppID                        "VORLIX_APP_ID" of the service-info plist
//                                      ("VorlixService-Info.plist" in the main bundle); required,
//                                      a non-empty string.
//   isAnalyticsCollectionEnabled       the main bundle's Info.plist key
//                                      "TAMSOREL_ANALYTICS_COLLECTION_ENABLED": its boolean when
//                                      it is a number, else YES.
//   isAnalyticsCollectionDeactivated   the Info.plist key
//                                      "TAMSOREL_ANALYTICS_COLLECTION_DEACTIVATED": its boolean
//                                      when it is a number, else NO.
// The two collection switches are app-wide settings, so they live in Info.plist next to the app's
// other analytics switches; the service-info plist only describes the app's registration.
// An options object never changes once made; it is shared by the app and the analytics layer.
#ifndef PLATFORM_CORE_VLXOPTIONS_H_
#define PLATFORM_CORE_VLXOPTIONS_H_

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

// The resource name and type of the service-info plist in the main bundle.
inline constexpr const char* kVLXServiceInfoResourceName = "VorlixService-Info";
inline constexpr const char* kVLXServiceInfoResourceType = "plist";

// Keys read by the core.
inline constexpr const char* kVLXServiceInfoAppIDKey = "VORLIX_APP_ID";
inline constexpr const char* kVLXInfoCollectionEnabledKey = "TAMSOREL_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kVLXInfoCollectionDeactivatedKey = "TAMSOREL_ANALYTICS_COLLECTION_DEACTIVATED";

// Errors of reading the options (domain and codes).
inline constexpr const char* kVLXErrorDomain = "com.vorlix.core";
enum VLXErrorCode : int64_t {
  kVLXErrorCodeServiceInfoMissing = 1,  // no "VorlixService-Info.plist" in the main bundle
  kVLXErrorCodeServiceInfoInvalid = 2,  // the file cannot be read or does not hold a dictionary
  kVLXErrorCodeMissingAppID = 3,        // no non-empty string under "VORLIX_APP_ID"
};

class VLXOptions : public platform::Instance {
 public:
  // The options of the main bundle: the service-info plist found by
  // Bundle::main()->pathForResource plus the collection switches of the main bundle's Info.plist.
  // Null with `error` filled (kVLXErrorDomain) when the plist is missing, unreadable or has no
  // app ID.
  static std::shared_ptr<VLXOptions> defaultOptions(platform::Error* error);
  // Options from the service-info plist at `path` (collection switches from the main bundle).
  static std::shared_ptr<VLXOptions> optionsWithContentsOfFile(const std::string& path, platform::Error* error);

  VLXOptions(std::string vorlixAppID, bool analyticsCollectionEnabled, bool analyticsCollectionDeactivated);

  const std::string& vorlixAppID() const { return vorlixAppID_; }
  bool isAnalyticsCollectionEnabled() const { return analyticsCollectionEnabled_; }
  bool isAnalyticsCollectionDeactivated() const { return analyticsCollectionDeactivated_; }

  std::string className() const override { return "VLXOptions"; }

 private:
  std::string vorlixAppID_;
  bool analyticsCollectionEnabled_;
  bool analyticsCollectionDeactivated_;
};

#endif  // PLATFORM_CORE_VLXOPTIONS_H_
