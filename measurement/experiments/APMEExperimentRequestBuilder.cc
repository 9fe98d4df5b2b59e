/*
 * Assembles the experiments request. SDK properties are kept in a name-keyed map under a mutex.
 * request() copies that map, turns each property into its client proto and adds an app property
 * that is built afresh on each call.
 */
#include "measurement/experiments/APMEExperimentRequestBuilder.h"

#include <vector>

#include "measurement/experiments/APMEMonitor.h"
#include "measurement/experiments/APMEVersion.h"
#include "measurement/messages/APMPBClientProperty.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/locale.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"

namespace {

// Language tags are ASCII: lower-casing them needs no locale.
std::string lowercaseTag(std::string tag) {
  // Only ASCII A to Z change and every other byte passes through, so "en-US" becomes "en-us" and
  // "zh-Hant" becomes "zh-hant".
  for (char& c : tag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tag;
}

}  // namespace

const std::shared_ptr<APMEExperimentRequestBuilder>& APMEExperimentRequestBuilder::sharedInstance() {
  // Never destroyed: the experiments' queues may use it while the process ends.
  static const std::shared_ptr<APMEExperimentRequestBuilder>* builder =
      new std::shared_ptr<APMEExperimentRequestBuilder>(std::make_shared<APMEExperimentRequestBuilder>());
  return *builder;
}

void APMEExperimentRequestBuilder::addSDKProperty(const std::shared_ptr<APMESDKProperty>& property) {
  if (!property) {
    APMELog(2, kAPMERequestBuilderCodeEmptySDKProperty, "Cannot add an empty SDK property.");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  clientPropertyBySDKName_[property->name()] = property;
}

std::shared_ptr<APMPBAppProperty> APMEExperimentRequestBuilder::appPropertyProto() const {
  auto proto = std::make_shared<APMPBAppProperty>();
  NANOSetString(proto, APMPBAppProperty::kPlatform, "ios");
  const std::vector<std::string> languages = platform::Locale::preferredLanguages();
  if (!languages.empty()) NANOSetString(proto, APMPBAppProperty::kLanguage, lowercaseTag(languages.front()));
  NANOSetString(proto, APMPBAppProperty::kBundleId, platform::Bundle::main()->bundleIdentifier());
  NANOSetBool(proto, APMPBAppProperty::kFromAppStore, QPLAppEnvironmentUtil::isFromAppStore());
  NANOSetInt64(proto, APMPBAppProperty::kLibraryVersion, APMEVersion());
  return proto;
}

std::shared_ptr<APMPBExperimentRequest> APMEExperimentRequestBuilder::request() const {
  std::map<std::string, std::shared_ptr<APMESDKProperty>> properties;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is copied under the lock so that the proto() calls below run without holding it; a
    // property added after this copy goes into the next request.
    properties = clientPropertyBySDKName_;
  }
  auto request = std::make_shared<APMPBExperimentRequest>();
  std::vector<std::shared_ptr<APMPBClientProperty>> clients;
  // std::map iterates by SDK name, so client properties come out in ascending name order. A
  // property whose proto() is null is left out of the list.
  for (const auto& [name, property] : properties) {
    if (auto proto = property->proto()) clients.push_back(std::move(proto));
  }
  if (!clients.empty()) NANOSetArray(request, APMPBExperimentRequest::kClientProperties, clients);
  // The app property is rebuilt for every request, so a change in preferred language or install
  // source shows up in the next one.
  NANOSetMessage(request, APMPBExperimentRequest::kAppProperty, appPropertyProto());
  return request;
}
