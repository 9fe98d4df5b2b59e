// VLXAScreenViewReporter: the screen-view reporter under a second class name for sibling
// libraries (a performance-tracing library sets its delegate and reads the current screen). It is
// never made: sharedInstance() answers the reporter's own shared instance, and every method is
// the reporter's.
#ifndef MEASUREMENT_API_VLXASCREENVIEWREPORTER_H_
#define MEASUREMENT_API_VLXASCREENVIEWREPORTER_H_

#include <memory>

#include "measurement/reporters/APMScreenViewReporter.h"

class VLXAScreenViewReporter : public APMScreenViewReporter {
 public:
  VLXAScreenViewReporter() = delete;
  static std::shared_ptr<APMScreenViewReporter> sharedInstance() { return APMScreenViewReporter::sharedInstance(); }
};

#endif  // MEASUREMENT_API_VLXASCREENVIEWREPORTER_H_
