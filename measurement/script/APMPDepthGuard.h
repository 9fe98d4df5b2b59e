// Guards one level of native recursion (a function call): the level is taken for the guard's
// life, and past the limit the guard fails with error 18 at once.
#ifndef MEASUREMENT_SCRIPT_APMPDEPTHGUARD_H_
#define MEASUREMENT_SCRIPT_APMPDEPTHGUARD_H_

#include "measurement/script/APMPError.h"

class APMPDepthGuard {
 public:
  APMPDepthGuard(int& depth, int limit, APMPError& error) : depth_(depth) {
    ok_ = ++depth_ <= limit;
    if (!ok_) error.set(APMPErrorCodeInstructionLimit);
  }
  ~APMPDepthGuard() { --depth_; }
  bool ok() const { return ok_; }

 private:
  int& depth_;
  bool ok_;
};

#endif  // MEASUREMENT_SCRIPT_APMPDEPTHGUARD_H_
