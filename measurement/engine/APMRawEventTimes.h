// What the upload schedule asks of the stored raw events after every handled event: the latest
// event time and whether any stored event is real-time. Asked of the table directly, both are
// full scans (raw_events has no index), so every event would cost a read of everything stored.
// This answers them from what it saw last time plus the rows added since (rowids only grow while
// the newest row it saw is still there), and scans again only when a row its answer rests on (the
// newest row, the newest row of the latest time, the real-time row) is gone or changed, or the
// store is another one. The stored-event limit deletes the oldest rows, so with times that grow as
// rows are added none of those rows goes first; times that fall (a clock set back) can make each
// deletion cost a scan.
//
// Exact for rows that are inserted and deleted; a later rewrite of an old row that raised its time
// above the latest, or marked it real-time, would not be seen until the next full scan (the engine
// rewrites rows only to add parameters, keeping both).
//
// Worker queue only.
#ifndef MEASUREMENT_ENGINE_APMRAWEVENTTIMES_H_
#define MEASUREMENT_ENGINE_APMRAWEVENTTIMES_H_

#include <cstdint>
#include <optional>

#include "measurement/storage/APMDatabase.h"
#include "platform/foundation/error.h"

class APMSqliteStore;

class APMRawEventTimes {
 public:
  struct Answer {
    std::optional<double> latest;  // none: no raw event stored
    bool realtime = false;
    bool stored = false;  // whether any raw event is stored
  };
  // None when a query failed (`error` says why); the next call scans again.
  std::optional<Answer> query(APMSqliteStore& store, platform::Error* error);
  // The same answer, without reading the table when the rows added since the last answer are
  // raw events the database inserted in the same transaction and nothing else changed the table
  // (APMDatabase::rawEventsInsertedSince), or in a transaction begun after the last answer
  // when nothing but its inserts wrote the table since (APMDatabase::rawEventsInsertedSinceEarlierMark).
  std::optional<Answer> query(APMDatabase& database, platform::Error* error);
  void invalidate() {
    valid_ = false;
    mark_.reset();
    writesMark_.reset();
  }

  // A row as the reads see it (a timestamp that is no number has none).
  struct Row {
    int64_t rowID = 0;
    std::optional<double> timestamp;
    bool realtime = false;
  };

 private:
  // Takes in the rows added since the last answer when every row that answer rests on is still
  // there unchanged; false (nothing changed) when one is not, or a read failed (*failed).
  bool catchUp(APMSqliteStore& store, platform::Error* error, bool* failed);
  bool scan(APMSqliteStore& store, platform::Error* error);

  bool valid_ = false;
  // Where the database's inserts stood at the last answer, when it was taken inside a transaction.
  std::optional<APMDatabase::RawEventInsertsMark> mark_;
  // Where the database's writes of raw_events stood at the last answer, for the next transaction:
  // the events it inserts are all that changed when nothing else wrote the table in between.
  std::optional<APMDatabase::RawEventWritesMark> writesMark_;
  const APMSqliteStore* store_ = nullptr;
  // The newest row seen (rowid 0: the table was empty).
  int64_t lastRowID_ = 0;
  double lastRowTimestamp_ = 0;
  // The row holding the latest time.
  std::optional<double> latest_;
  int64_t latestRowID_ = 0;
  // Whether any row was there.
  bool stored_ = false;
  // A real-time row, when there is one.
  bool realtime_ = false;
  int64_t realtimeRowID_ = 0;
};

#endif  // MEASUREMENT_ENGINE_APMRAWEVENTTIMES_H_
