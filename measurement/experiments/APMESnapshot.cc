/*
 * Builds and edits a snapshot value made of an SDK name, a map from experiment ID to experiment, a
 * creation time and an activation mark, and converts it to and from its protobuf message. Both
 * factories end in initWithSDKName, so a message without a name is rejected in the same way as an
 * empty name. The map keeps experiments in ascending ID order, and experiments, flagByName and
 * proto all walk it in that order.
 */
#include "measurement/experiments/APMESnapshot.h"

#include "measurement/experiments/APMEMonitor.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"

std::optional<APMESnapshot> APMESnapshot::initWithSDKName(const std::string& SDKName,
                                                          const std::vector<APMEExperiment>& experiments) {
  // The name is the only input checked; an empty experiment list still gives a valid snapshot.
  if (SDKName.empty()) {
    APMELog(2, kAPMESnapshotCodeInvalidSDKName, "Cannot create snapshot with an invalid SDK name", SDKName);
    return std::nullopt;
  }
  APMESnapshot snapshot(SDKName, platform::now());
  for (const APMEExperiment& experiment : experiments) {
    // insert_or_assign lets a later experiment replace an earlier one with the same ID: for IDs 9,
    // 3, 3 the map keeps 9 and the second 3.
    snapshot.experimentsByExperimentID_.insert_or_assign(experiment.experimentID(), experiment);
  }
  return snapshot;
}

std::optional<APMESnapshot> APMESnapshot::initWithProtobuf(const std::shared_ptr<APMPBSnapshot>& proto) {
  if (!proto) return std::nullopt;
  std::vector<APMEExperiment> experiments;
  for (const auto& message : NANOGetArray<std::shared_ptr<APMPBExperiment>>(proto, APMPBSnapshot::kExperiments)) {
    // An experiment message that cannot be built is dropped here without a log of this class.
    if (std::optional<APMEExperiment> experiment = APMEExperiment::initWithProtobuf(message)) {
      experiments.push_back(std::move(*experiment));
    }
  }
  // A missing name becomes "", which initWithSDKName rejects with 840000.
  return initWithSDKName(NANOGetString(proto, APMPBSnapshot::kSdkName).value_or(""), experiments);
}

std::vector<APMEExperiment> APMESnapshot::experiments() const {
  std::vector<APMEExperiment> experiments;
  experiments.reserve(experimentsByExperimentID_.size());
  for (const auto& [id, experiment] : experimentsByExperimentID_) experiments.push_back(experiment);
  return experiments;
}

std::shared_ptr<APMPBFlag> APMESnapshot::flagByName(const std::string& name) const {
  // The map is walked in ascending ID order, so if experiments 3 and 9 both have the flag,
  // experiment 3's flag is returned.
  for (const auto& [id, experiment] : experimentsByExperimentID_) {
    const auto found = experiment.flagsByName().find(name);
    if (found != experiment.flagsByName().end()) return found->second;
  }
  return nullptr;
}

bool APMESnapshot::addFlag(const std::shared_ptr<APMPBFlag>& flag, int32_t forExperimentID) {
  if (!flag) {
    APMELog(2, kAPMESnapshotCodeInvalidFlag, "Cannot add an invalid flag into a snapshot",
            platform::Object::integer(forExperimentID));
    return false;
  }
  auto found = experimentsByExperimentID_.find(forExperimentID);
  if (found == experimentsByExperimentID_.end()) {
    // An unknown ID gets a new experiment with no flags, so a missing experiment never causes a
    // refusal.
    found = experimentsByExperimentID_.emplace(forExperimentID, *APMEExperiment::initWithExperimentID(forExperimentID, {}))
                .first;
  }
  return found->second.addFlag(flag);
}

bool APMESnapshot::addFlags(const std::vector<std::shared_ptr<APMPBFlag>>& flags, int32_t forExperimentID) {
  bool added = true;
  // addFlag is called before `&& added`, so every flag is tried even after a failure. An empty
  // list gives true.
  for (const auto& flag : flags) added = addFlag(flag, forExperimentID) && added;
  return added;
}

std::shared_ptr<APMPBSnapshot> APMESnapshot::proto() const {
  auto proto = std::make_shared<APMPBSnapshot>();
  // Only the name and the experiments are written. After a round trip the snapshot gets a fresh
  // timestamp and is unmarked.
  NANOSetString(proto, APMPBSnapshot::kSdkName, SDKName_);
  std::vector<std::shared_ptr<APMPBExperiment>> experiments;
  experiments.reserve(experimentsByExperimentID_.size());
  for (const auto& [id, experiment] : experimentsByExperimentID_) experiments.push_back(experiment.proto());
  NANOSetArray(proto, APMPBSnapshot::kExperiments, experiments);
  return proto;
}
