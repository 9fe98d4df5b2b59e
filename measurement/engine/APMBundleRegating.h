// Re-gating a queued bundle at upload: its consent and identity fields are brought in line with
// the consent of the moment of the upload, without ever making the bundle less restrictive than
// it was written.
//
// The rule, whatever the upload pass sets `overwrite` to:
//  - An identifier, app instance ID, stitching token or audience result is never added. Those
//    withheld when the bundle was written stay withheld; those that the stored or the current
//    consent (or the current tracking gate) forbid are removed; when the device identifier that
//    was written must go, no other identifier takes its place.
//  - A consent value only ever becomes more restrictive. With `overwrite`, a denial that the
//    current signals carry and the stored ones lack is added to the bundle's consent signals (the
//    consent diagnostics of the moment come with it), a tracking authorisation revoked since is
//    written, and a personalised-ads attribute of 0 becomes 1 when personalised ads are now
//    refused. Without `overwrite` the stored consent values stay as they are. In both cases a
//    bundle without a personalised-ads attribute gains "_npa" = 1 when personalised ads are
//    refused now (never one of 0), core platform services become "-" when they may not go now,
//    and the limited-ad-tracking flag may turn on but never off or appear as off.
//
// Bundles written under the same consent and re-gated in one pass with the same consent of the
// moment come out with the same consent fields, so the batch's same-consent rule still joins them.
//
// Plain functions without state; the upload pass calls them on the worker queue.
#ifndef MEASUREMENT_ENGINE_APMBUNDLEREGATING_H_
#define MEASUREMENT_ENGINE_APMBUNDLEREGATING_H_

#include <memory>
#include <set>
#include <string>

#include "measurement/engine/APMBundleConsent.h"

class APMDatabase;
class APMIdentity;
class APMPBMeasurementBundle;
class APMPBUserAttribute;
class APMRemoteConfig;

// The consent of the moment, captured once per upload pass.
struct APMUploadConsent {
  std::string signals;      // consent signal string ("G1" + ad storage + analytics storage)
  bool idfaGate = false;    // the configuration's tracking gate switch
  std::string diagnostics;  // consent diagnostics string
  bool adUserDataDenied = false;
  // The stored "_npa" user property as a bundle attribute; null when none is stored.
  std::shared_ptr<APMPBUserAttribute> npaAttribute;

  // The consent state, the configuration's gate and the database's "_npa" now (a failed read of
  // "_npa" counts as none). Worker queue.
  static APMUploadConsent current(APMRemoteConfig& config, APMDatabase* database);
};

// The bundle consent fields' view of the parsed configuration.
class APMRemoteConfigBundleConsent : public APMBundleConsentConfig {
 public:
  explicit APMRemoteConfigBundleConsent(std::shared_ptr<APMRemoteConfig> config) : config_(std::move(config)) {}
  bool isDMARegion() const override;
  std::set<std::string> corePlatformServices() const override;

 private:
  std::shared_ptr<APMRemoteConfig> config_;
};

// Re-gates one bundle read back from the upload queue (see the rule above).
void APMRegateQueuedBundle(APMPBMeasurementBundle& bundle, const APMUploadConsent& now, APMIdentity& identity,
                           const APMBundleConsentConfig& config, bool overwrite);

#endif  // MEASUREMENT_ENGINE_APMBUNDLEREGATING_H_
