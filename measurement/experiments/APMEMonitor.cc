#include "measurement/experiments/APMEMonitor.h"

const std::shared_ptr<APMEMonitor>& APMEMonitor::shared() {
  // Made once on first use and never destroyed, like the monitor it wraps: the experiments' queues
  // may log at any time, static destruction at the end of the process included.
  static const std::shared_ptr<APMEMonitor>* monitor =
      new std::shared_ptr<APMEMonitor>(std::make_shared<APMEMonitor>(APMMonitor::sharedMonitor()));
  return *monitor;
}
