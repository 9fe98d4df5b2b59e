// APMAnalyticsTCFFrontEnd: the front end as the consent-string client sees it. Consent goes to
// APMAnalytics::setConsent under the client's key; the client's internal events are dropped until
// the front end's event entry points exist. Installed on the engine by the start-up registrations.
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
