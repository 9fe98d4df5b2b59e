#include "measurement/experiments/APMEMonitor.h"

const std::shared_ptr<APMEMonitor>& APMEMonitor::shared() {
  static const std::shared_ptr<APMEMonitor> monitor = std::make_shared<APMEMonitor>(APMMonitor::sharedMonitor());
  return monitor;
}
