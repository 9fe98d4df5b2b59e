// The grouped read of event aggregates for callers that already hold each name once (the bundle
// builder): the rows go straight to the caller, without a copy of the names or of the rows.
#ifndef MEASUREMENT_STORAGE_APMDATABASE_AGGREGATESGROUPS_H_
#define MEASUREMENT_STORAGE_APMDATABASE_AGGREGATESGROUPS_H_

#include <functional>
#include <string_view>
#include <vector>

#include "measurement/storage/APMEventAggregates.h"
#include "platform/foundation/error.h"

class APMDatabase;

// APMDatabase::eventAggregatesWithNames for `names` that are distinct: each record is handed to
// `each` as it is read (in no set order, with its rowid); false when the read fails (`each` may
// have been called for some rows by then).
bool APMEachEventAggregatesWithDistinctNames(APMDatabase& database, const std::vector<std::string_view>& names,
                                             platform::Error* error,
                                             const std::function<void(APMEventAggregates&&)>& each);

#endif  // MEASUREMENT_STORAGE_APMDATABASE_AGGREGATESGROUPS_H_
