// Stored event blobs of the measurement database: an APMEvent kept as its serialised "Event"
// message in a BLOB column (conditional properties, complex events). Internal to APMDatabase.
#ifndef MEASUREMENT_STORAGE_APMDATABASE_EVENTBLOBS_H_
#define MEASUREMENT_STORAGE_APMDATABASE_EVENTBLOBS_H_

#include <memory>
#include <optional>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMEvent;

// The event's serialised message; none when it cannot be encoded.
std::optional<platform::Data> APMDatabaseBlobFromEvent(const APMEvent& event);
// The event of a stored blob; null with a code 2 error when the column is not data, does not
// parse or does not make an event.
std::shared_ptr<APMEvent> APMDatabaseEventFromBlob(const platform::Object* blob, platform::Error* error);

#endif  // MEASUREMENT_STORAGE_APMDATABASE_EVENTBLOBS_H_
