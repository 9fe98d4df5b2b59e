/*
 * Looks up the VorlixService-Info plist in the main bundle and reads it, giving none if the path
 * is missing or empty, the file cannot be read, or the root is not a dictionary.
 */
#include "measurement/base/APMVorlixServiceFileUtil.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"

std::optional<std::string> APMVorlixServiceFileUtil::vorlixServiceInfoPlistPath() {
  return platform::Bundle::main()->pathForResource("VorlixService-Info", "plist");
}

std::optional<platform::Dictionary> APMVorlixServiceFileUtil::dictionaryFromVorlixServiceInfoPlist() {
  auto path = vorlixServiceInfoPlistPath();
  // An empty path counts as a missing resource, so readPlistFile is never called with "".
  if (!path || path->empty()) return std::nullopt;
  auto object = platform::readPlistFile(*path, nullptr);
  // A plist whose root is an array or a scalar is rejected rather than converted.
  if (!object || !object->asDictionary()) return std::nullopt;
  return *object->asDictionary();
}
