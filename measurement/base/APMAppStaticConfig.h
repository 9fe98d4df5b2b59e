// APMAppStaticConfig: the static configuration singleton. It adopts APMStaticConfig, whose one
// optional member says whether screen reporting is enabled; this one implements none of it.
#ifndef MEASUREMENT_BASE_APMAPPSTATICCONFIG_H_
#define MEASUREMENT_BASE_APMAPPSTATICCONFIG_H_

#include <memory>

class APMStaticConfig {
 public:
  virtual ~APMStaticConfig() = default;
  // Optional property: implemented or not.
  virtual bool respondsToScreenReportingEnabled() const { return false; }
  virtual bool screenReportingEnabled() const { return false; }
};

class APMAppStaticConfig : public APMStaticConfig {
 public:
  static std::shared_ptr<APMAppStaticConfig> sharedInstance();

 private:
  APMAppStaticConfig() = default;
};

#endif  // MEASUREMENT_BASE_APMAPPSTATICCONFIG_H_
