// Where the engine's stores live, and the few file operations they share.
//
//   engine directory            <Application Support>/Vorlix/Measurement
//   APMMeasurementFilePath(n)   <engine directory>/<n>             the SQLite databases
//   APMMeasurementPlistPath(n)  <engine directory>/<n>.plist       persistent dictionaries ("plist"
//                                                                  is not added twice)
//   APMPreferencesPlistPath(n)  <Library>/Preferences/<n>.plist    the file of a preferences suite
//
// An empty name gives "". When the platform has no Library or Application Support directory the
// path functions log it to the monitor (level 2, codes 19000 / 19001) and answer "".
//
// APMExcludeFromBackup and APMDeleteFile answer false on failure whether or not the caller asked
// for the error.
#ifndef MEASUREMENT_BASE_APMSTOREPATHS_H_
#define MEASUREMENT_BASE_APMSTOREPATHS_H_

#include <cstdint>
#include <string>

#include "platform/foundation/error.h"

// The engine directory, relative to Application Support.
inline constexpr const char* kAPMMeasurementDirectory = "Vorlix/Measurement";
// The resource value that keeps an item out of device backups (kept as a file attribute).
inline constexpr const char* kAPMExcludedFromBackupAttribute = "NSURLIsExcludedFromBackupKey";

enum APMStorePathsMessageCode : int64_t {
  kAPMStorePathsCodeNoLibraryDirectory = 19000,
  kAPMStorePathsCodeNoApplicationSupportDirectory = 19001,
};

// Marks the file or directory at `path` as excluded from backup.
bool APMExcludeFromBackup(const std::string& path, platform::Error* error);

std::string APMPreferencesPlistPath(const std::string& name);
std::string APMMeasurementFilePath(const std::string& name);
std::string APMMeasurementPlistPath(const std::string& name);

// Removes the file (or directory tree) at `path`. An empty path fails with the engine error 1
// "Received empty path for deleting file"; a removal that fails gives the file system's error.
bool APMDeleteFile(const std::string& path, platform::Error* error);

// Moves the preferences file of the legacy suite `name` (APMPreferencesPlistPath) to where the
// persistent dictionary of that name keeps its file (APMMeasurementPlistPath), once:
//   no legacy file                        true (nothing to move)
//   legacy file, nothing at the target    the file is moved (its directory made first)
//   legacy file and a target file         the legacy file is deleted, the target kept
//   either one a directory                false, nothing touched
// A failed step answers false and leaves the legacy file where it was. An empty name is false.
bool APMMigratePreferencesPlist(const std::string& name);

#endif  // MEASUREMENT_BASE_APMSTOREPATHS_H_
