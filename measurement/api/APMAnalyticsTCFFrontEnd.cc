/*
 * Passes the consent-string client's internal events and consent, unchanged, to the static
 * APMAnalytics entry points. The client's key goes through as setConsent's second argument.
 */
#include "measurement/api/APMAnalyticsTCFFrontEnd.h"

#include "measurement/api/APMAnalytics.h"

void APMAnalyticsTCFFrontEnd::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                                         const platform::Dictionary& parameters) {
  APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}

void APMAnalyticsTCFFrontEnd::setConsent(const platform::Dictionary& consent, const std::string& forKey) {
  APMAnalytics::setConsent(consent, forKey);
}
