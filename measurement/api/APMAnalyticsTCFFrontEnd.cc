#include "measurement/api/APMAnalyticsTCFFrontEnd.h"

#include "measurement/api/APMAnalytics.h"

void APMAnalyticsTCFFrontEnd::logInternalEventWithOrigin(const std::string&, const std::string&,
                                                         const platform::Dictionary&) {}

void APMAnalyticsTCFFrontEnd::setConsent(const platform::Dictionary& consent, const std::string& forKey) {
  APMAnalytics::setConsent(consent, forKey);
}
