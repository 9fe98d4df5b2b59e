// APMEExperimentObserverDelegate: what an SDK's experiments client tells the SDK. Every method is
// optional: a delegate says which ones it implements through the respondsTo... queries, and the
// manager acts on the answer (a client whose delegate takes new snapshots activates them itself;
// one that does not has them activated at the next start).
#ifndef MEASUREMENT_EXPERIMENTS_APMEEXPERIMENTOBSERVERDELEGATE_H_
#define MEASUREMENT_EXPERIMENTS_APMEEXPERIMENTOBSERVERDELEGATE_H_

#include <memory>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"

class APMEClient;

class APMEExperimentObserverDelegate {
 public:
  virtual ~APMEExperimentObserverDelegate() = default;

  // A new snapshot of the client's SDK is stored and waits for activation. Called on queue().
  virtual bool respondsToClientDidReceiveNewSnapshot() const { return false; }
  virtual void clientDidReceiveNewSnapshot(APMEClient& /*client*/) {}
  // The server reported a failure for the client's SDK. Called on the manager's queue.
  virtual bool respondsToClientDidReceiveFetchError() const { return false; }
  virtual void clientDidReceiveFetchError(APMEClient& /*client*/, const platform::Error& /*error*/) {}
  // Whether a fetch is wanted now. Called on the task manager's queue; a delegate that does not
  // implement it wants every fetch.
  virtual bool respondsToShouldFetchExperimentsForClient() const { return false; }
  virtual bool shouldFetchExperimentsForClient(APMEClient& /*client*/) { return true; }
  // The queue of the new-snapshot call; null means the main queue.
  virtual std::shared_ptr<platform::DispatchQueue> queue() const { return nullptr; }
};

#endif  // MEASUREMENT_EXPERIMENTS_APMEEXPERIMENTOBSERVERDELEGATE_H_
