// APMEExperiment: one server-side experiment, its ID and the flags it sets, keyed by flag name.
// ID 0 marks a launched experiment (its flags are rolled out to everybody).
//
// A value: copies share the flag messages, which are never changed once an experiment holds
// them, so copies may be read on different queues.
#ifndef MEASUREMENT_EXPERIMENTS_APMEEXPERIMENT_H_
#define MEASUREMENT_EXPERIMENTS_APMEEXPERIMENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/APMPBExperiment.h"
#include "measurement/messages/APMPBFlag.h"

// Experiments-monitor codes of the class (level 2).
enum APMEExperimentMessageCode : int64_t {
  kAPMEExperimentCodeNonFlag = 870003,
  kAPMEExperimentCodeEmptyFlag = 870004,
  kAPMEExperimentCodeFlagWithoutName = 870006,
  kAPMEExperimentCodeEmptyFlagName = 870007,
};

class APMEExperiment {
 public:
  // An experiment holding `flags` under their names (a later flag of a name replaces an earlier
  // one; a flag without a name is left out). A null element logs 870003 and gives none.
  static std::optional<APMEExperiment> initWithExperimentID(int32_t experimentID,
                                                            const std::vector<std::shared_ptr<APMPBFlag>>& flags);
  // The message's ID (0 when absent) and flags; none for a null message.
  static std::optional<APMEExperiment> initWithProtobuf(const std::shared_ptr<APMPBExperiment>& proto);

  int32_t experimentID() const { return experimentID_; }
  const std::map<std::string, std::shared_ptr<APMPBFlag>>& flagsByName() const { return flagsByName_; }
  // The flags in name order.
  std::vector<std::shared_ptr<APMPBFlag>> flags() const;

  // Stores the flag under its name: a null flag logs 870004, a flag without a name 870006 (both
  // with the experiment ID); false then.
  bool addFlag(const std::shared_ptr<APMPBFlag>& flag);
  // The flag of that name; an empty name logs 870007. None when absent.
  std::shared_ptr<APMPBFlag> flagWithName(const std::string& name) const;

  // The message: the ID and every flag.
  std::shared_ptr<APMPBExperiment> proto() const;

 private:
  explicit APMEExperiment(int32_t experimentID) : experimentID_(experimentID) {}

  int32_t experimentID_;
  std::map<std::string, std::shared_ptr<APMPBFlag>> flagsByName_;
};

#endif  // MEASUREMENT_EXPERIMENTS_APMEEXPERIMENT_H_
