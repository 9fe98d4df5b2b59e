#include "measurement/engine/APMMeasurement.h"

#include "measurement/base/APMMonitor.h"

const std::shared_ptr<APMMonitor>& APMMeasurement::monitor() { return APMMonitor::sharedMonitor(); }
