// APMESnapshot: everything the server assigned to one SDK at one time: its experiments by ID,
// the time the snapshot was made (or stored, when read from the database), and whether the SDK's
// client activates it itself (manual activation) rather than at the next start.
//
// A value (copies keep the name, experiments, timestamp and mark); see APMEExperiment for the
// flag messages it shares.
#ifndef MEASUREMENT_EXPERIMENTS_APMESNAPSHOT_H_
#define MEASUREMENT_EXPERIMENTS_APMESNAPSHOT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/experiments/APMEExperiment.h"
#include "measurement/messages/APMPBSnapshot.h"

// Experiments-monitor codes of the class (level 2).
enum APMESnapshotMessageCode : int64_t {
  kAPMESnapshotCodeInvalidSDKName = 840000,
  kAPMESnapshotCodeInvalidFlag = 840004,
};

class APMESnapshot {
 public:
  // A snapshot of the SDK holding the experiments by ID (a later one of an ID replaces an earlier
  // one), stamped now, not marked. An empty name logs 840000 and gives none.
  static std::optional<APMESnapshot> initWithSDKName(const std::string& SDKName,
                                                     const std::vector<APMEExperiment>& experiments);
  // The message's name and experiments; experiments that cannot be built are left out. None for
  // a null message or one without a name.
  static std::optional<APMESnapshot> initWithProtobuf(const std::shared_ptr<APMPBSnapshot>& proto);

  const std::string& SDKName() const { return SDKName_; }
  const std::map<int32_t, APMEExperiment>& experimentsByExperimentID() const { return experimentsByExperimentID_; }
  // The experiments in ID order.
  std::vector<APMEExperiment> experiments() const;
  double timestamp() const { return timestamp_; }
  void setTimestamp(double timestamp) { timestamp_ = timestamp; }
  bool manuallyActivated() const { return manuallyActivated_; }
  void setManuallyActivated(bool manuallyActivated) { manuallyActivated_ = manuallyActivated; }

  // The flag of that name from the first experiment (in ID order) that has it.
  std::shared_ptr<APMPBFlag> flagByName(const std::string& name) const;
  // Adds the flag to the experiment with that ID, creating the experiment when absent. A null
  // flag logs 840004 (with the ID); false then, or when the experiment refuses it.
  bool addFlag(const std::shared_ptr<APMPBFlag>& flag, int32_t forExperimentID);
  bool addFlags(const std::vector<std::shared_ptr<APMPBFlag>>& flags, int32_t forExperimentID);

  // The message: the name and each experiment's message (the list always set).
  std::shared_ptr<APMPBSnapshot> proto() const;

 private:
  APMESnapshot(std::string SDKName, double timestamp) : SDKName_(std::move(SDKName)), timestamp_(timestamp) {}

  std::string SDKName_;
  std::map<int32_t, APMEExperiment> experimentsByExperimentID_;
  double timestamp_;
  bool manuallyActivated_ = false;
};

#endif  // MEASUREMENT_EXPERIMENTS_APMESNAPSHOT_H_
