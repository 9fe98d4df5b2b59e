/*
 * Builds experiments from flag messages or an experiment message, holds the flags in a map keyed
 * by name, and turns them back into a message. flagName is the single test of a usable name,
 * shared by construction and addFlag. Construction quietly skips flags without a name, while
 * addFlag logs them and refuses them; a null flag stops construction altogether.
 */
#include "measurement/experiments/APMEExperiment.h"

#include "measurement/experiments/APMEMonitor.h"
#include "nano/NANOAccessors.h"

namespace {

// The flag's name; none when absent or empty.
std::optional<std::string> flagName(const std::shared_ptr<APMPBFlag>& flag) {
  std::optional<std::string> name = NANOGetString(flag, APMPBFlag::kName);
  // Treating "" as absent keeps the empty string out of the map, which fits flagWithName refusing
  // an empty name.
  if (name && name->empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<APMEExperiment> APMEExperiment::initWithExperimentID(
    int32_t experimentID, const std::vector<std::shared_ptr<APMPBFlag>>& flags) {
  APMEExperiment experiment(experimentID);
  for (const auto& flag : flags) {
    // A single null element discards the whole experiment, including the flags already gathered.
    if (!flag) {
      APMELog(2, kAPMEExperimentCodeNonFlag, "Cannot add non-flag into the experiment. Flag", platform::Object::null());
      return std::nullopt;
    }
    // A repeated name overwrites: flags "a"(1) then "a"(2) leave one entry, holding the second.
    if (std::optional<std::string> name = flagName(flag)) experiment.flagsByName_[*name] = flag;
  }
  return experiment;
}

std::optional<APMEExperiment> APMEExperiment::initWithProtobuf(const std::shared_ptr<APMPBExperiment>& proto) {
  if (!proto) return std::nullopt;
  return initWithExperimentID(NANOGetInt32(proto, APMPBExperiment::kExperimentId),
                              NANOGetArray<std::shared_ptr<APMPBFlag>>(proto, APMPBExperiment::kFlags));
}

std::vector<std::shared_ptr<APMPBFlag>> APMEExperiment::flags() const {
  std::vector<std::shared_ptr<APMPBFlag>> flags;
  // Iterating a std::map yields ascending names, so the result is sorted by name whatever order
  // the flags arrived in.
  flags.reserve(flagsByName_.size());
  for (const auto& [name, flag] : flagsByName_) flags.push_back(flag);
  return flags;
}

bool APMEExperiment::addFlag(const std::shared_ptr<APMPBFlag>& flag) {
  if (!flag) {
    APMELog(2, kAPMEExperimentCodeEmptyFlag, "Cannot add empty flag into an experiment. ID",
            platform::Object::integer(experimentID_));
    return false;
  }
  std::optional<std::string> name = flagName(flag);
  if (!name) {
    APMELog(2, kAPMEExperimentCodeFlagWithoutName, "Cannot add a flag without name into an experiment. ID",
            platform::Object::integer(experimentID_));
    return false;
  }
  // An existing flag of the same name is replaced.
  flagsByName_[*name] = flag;
  return true;
}

std::shared_ptr<APMPBFlag> APMEExperiment::flagWithName(const std::string& name) const {
  if (name.empty()) {
    APMELog(2, kAPMEExperimentCodeEmptyFlagName, "Cannot retrieve a flag without a flag name");
    return nullptr;
  }
  const auto found = flagsByName_.find(name);
  return found == flagsByName_.end() ? nullptr : found->second;
}

std::shared_ptr<APMPBExperiment> APMEExperiment::proto() const {
  auto proto = std::make_shared<APMPBExperiment>();
  NANOSetInt32(proto, APMPBExperiment::kExperimentId, experimentID_);
  // The flags are written in name order, so a message read in through initWithProtobuf and written
  // back here may have its flags reordered and loses any duplicate or nameless flags.
  NANOSetArray(proto, APMPBExperiment::kFlags, flags());
  return proto;
}
