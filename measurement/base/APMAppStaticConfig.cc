/*
 * Hands out one process-wide APMAppStaticConfig, made on first call and never freed.
 */
#include "measurement/base/APMAppStaticConfig.h"

std::shared_ptr<APMAppStaticConfig> APMAppStaticConfig::sharedInstance() {
  static auto* shared = new std::shared_ptr<APMAppStaticConfig>(new APMAppStaticConfig());
  return *shared;
}
