// APMRawEventData: one stored raw event as the database hands it back: the event, the rowid of
// its raw_events row (0 before it is stored) and the fingerprint of the metadata row it refers
// to. Immutable.
//
// An event read from stored bytes in the form this engine writes keeps its parameters as stored
// (APMEvent::storedParametersIfUnchanged), so that the bundle builder can write them as they are
// while the event stays as it was read.
#ifndef MEASUREMENT_STORAGE_APMRAWEVENTDATA_H_
#define MEASUREMENT_STORAGE_APMRAWEVENTDATA_H_

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class APMEvent;

enum APMRawEventDataMessageCode : int64_t {
  kAPMRawEventDataCodeInvalidEvent = 28000,
  kAPMRawEventDataCodeInvalidRowID = 28001,
};

class APMRawEventData {
 public:
  // Null, with a warning, for a missing event (28000) or a negative rowID (28001).
  static std::shared_ptr<const APMRawEventData> initWithRawEvent(std::shared_ptr<APMEvent> rawEvent, int64_t rowID,
                                                                 int64_t metadataFingerprint);

  // Raw events made together, for a read that makes many at once: they live in one block of
  // memory (no allocation each), and each answer keeps the whole block alive. The block never
  // grows past the capacity it was made with: an event added beyond it is made alone.
  class Block {
   public:
    explicit Block(size_t capacity);
    // As initWithRawEvent (null, logged, for a missing event or a negative row ID).
    std::shared_ptr<const APMRawEventData> add(std::shared_ptr<APMEvent> rawEvent, int64_t rowID,
                                               int64_t metadataFingerprint);

   private:
    size_t capacity_;
    std::shared_ptr<std::vector<APMRawEventData>> items_;
  };

  // The event is shared: a caller that changes it (applyParameters) writes it back with
  // APMDatabase::updateRawEvent.
  const std::shared_ptr<APMEvent>& rawEvent() const { return rawEvent_; }
  int64_t rowID() const { return rowID_; }
  int64_t metadataFingerprint() const { return metadataFingerprint_; }
  // The encoded parameters when `event` is this row's event and still has the parameters it was
  // read with as far as the engine's in-place changes go (none added or removed, no "_c" or "_r"
  // set); null otherwise, and for a row read without them.
  const std::string_view* encodedParamsIfUnchanged(const APMEvent& event) const;

 private:
  struct PassKey {};

 public:
  APMRawEventData(PassKey, std::shared_ptr<APMEvent> rawEvent, int64_t rowID, int64_t metadataFingerprint);

 private:
  const std::shared_ptr<APMEvent> rawEvent_;
  const int64_t rowID_;
  const int64_t metadataFingerprint_;
};

#endif  // MEASUREMENT_STORAGE_APMRAWEVENTDATA_H_
