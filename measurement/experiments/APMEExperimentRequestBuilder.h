// APMEExperimentRequestBuilder: builds the experiments request from the app's properties and the
// SDK properties that registered clients brought. One shared instance, made once; any thread.
#ifndef MEASUREMENT_EXPERIMENTS_APMEEXPERIMENTREQUESTBUILDER_H_
#define MEASUREMENT_EXPERIMENTS_APMEEXPERIMENTREQUESTBUILDER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "measurement/experiments/APMESDKProperty.h"
#include "measurement/messages/APMPBAppProperty.h"
#include "measurement/messages/APMPBExperimentRequest.h"

inline constexpr int64_t kAPMERequestBuilderCodeEmptySDKProperty = 880000;

class APMEExperimentRequestBuilder {
 public:
  static const std::shared_ptr<APMEExperimentRequestBuilder>& sharedInstance();

  // Keeps the property under its name, replacing an earlier one; null logs 880000.
  void addSDKProperty(const std::shared_ptr<APMESDKProperty>& property);

  // "ios", the first preferred language lower-cased (absent when there is none), the main bundle
  // identifier, whether the app comes from the App Store, and the experiments library's version.
  std::shared_ptr<APMPBAppProperty> appPropertyProto() const;
  // The app property and the client property of every kept SDK that has one (the list set only
  // when not empty).
  std::shared_ptr<APMPBExperimentRequest> request() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<APMESDKProperty>> clientPropertyBySDKName_;
};

#endif  // MEASUREMENT_EXPERIMENTS_APMEEXPERIMENTREQUESTBUILDER_H_
