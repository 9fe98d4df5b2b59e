// APMAnalyticsTCFFrontEnd: the front end as the consent-string client sees it. Consent goes to
// APMAnalytics::setConsent under the client's key and the client's internal events to
// APMAnalytics::logInternalEventWithOrigin. Installed on the engine by the start-up registrations.
#ifndef MEASUREMENT_API_APMANALYTICSTCFFRONTEND_H_
#define MEASUREMENT_API_APMANALYTICSTCFFRONTEND_H_

#include <string>

#include "measurement/config/APMTCFClient.h"

class APMAnalyticsTCFFrontEnd : public APMTCFFrontEnd {
 public:
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const platform::Dictionary& parameters) override;
  void setConsent(const platform::Dictionary& consent, const std::string& forKey) override;
};

#endif  // MEASUREMENT_API_APMANALYTICSTCFFRONTEND_H_
