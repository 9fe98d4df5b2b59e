#include "measurement/core/APMMeasurement.h"

#include "measurement/core/APMMonitor.h"
#include "measurement/core/APMMonitorDependencies.h"

std::shared_ptr<APMMonitor> APMMeasurement::monitor() {
  // Made once on first use and never destroyed: log calls may come from any thread at any time,
  // static destruction included.
  static const std::shared_ptr<APMMonitor>* monitor = new std::shared_ptr<APMMonitor>(
      APMMonitor::initWithLibraryVersion(APMMonitorDependencies::varErivuzororuLibraryVersion()));
  return *monitor;
}
