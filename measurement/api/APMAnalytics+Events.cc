// The front end's entry points of events, user properties, listeners, sessions, default
// parameters and user data. Stand-ins until they are built: each does nothing.
#include "measurement/api/APMAnalytics.h"

void APMAnalytics::logEventWithName(const std::string&, const platform::Dictionary&) {}
void APMAnalytics::logEventWithOrigin(const std::string&, const std::string&, const platform::Dictionary&) {}
void APMAnalytics::logInternalEventWithOrigin(const std::string&, const std::string&, double,
                                              const platform::Dictionary&) {}
void APMAnalytics::logEventWithOrigin(const std::string&, bool, const std::string&, const platform::Dictionary&) {}
void APMAnalytics::logEventWithOrigin(const std::string&, bool, const std::string&, const platform::Dictionary&, double,
                                      bool, bool) {}
void APMAnalytics::logEventOnSerialQueueWithOrigin(const std::string&, bool, const std::string&,
                                                   const platform::Dictionary&, double, bool, bool,
                                                   const std::optional<platform::Dictionary>&) {}
void APMAnalytics::logInternalEvent(const std::string&, const std::string&, const platform::Dictionary&) {}
void APMAnalytics::setLogEventInterceptor(Interceptor) {}
std::optional<APMEventListenerToken> APMAnalytics::addLogEventListener(EventListener) { return std::nullopt; }
void APMAnalytics::removeLogEventListener(const std::optional<APMEventListenerToken>&) {}
void APMAnalytics::notifyEventListeners(const std::shared_ptr<APMEvent>&) {}
void APMAnalytics::notifyEventListenersOnSerialQueue(const std::shared_ptr<APMEvent>&) {}
void APMAnalytics::setScreenName(const std::optional<std::string>&, const std::optional<std::string>&) {}
void APMAnalytics::setUserAttributeNumber(const platform::Object&, const std::string&) {}
void APMAnalytics::setUserID(const std::optional<platform::Object>&) {}
void APMAnalytics::removeUserAttributeForName(const std::string&) {}
void APMAnalytics::setInternalUserProperty(const std::optional<platform::Object>&, const std::string&,
                                           const std::string&) {}
void APMAnalytics::removeInternalUserAttributeForName(const std::string&) {}
void APMAnalytics::userPropertiesIncludingInternal(bool, std::shared_ptr<platform::DispatchQueue>,
                                                   std::function<void(platform::Dictionary)>) {}
void APMAnalytics::maxUserPropertiesForOrigin(const std::string&, std::shared_ptr<platform::DispatchQueue>,
                                              std::function<void(int64_t)>) {}
void APMAnalytics::setSessionTimeoutInterval(double) {}
void APMAnalytics::sessionIDWithCompletion(std::function<void(int64_t, std::optional<platform::Error>)>) {}
void APMAnalytics::setDefaultEventParameters(const std::optional<platform::Dictionary>&) {}
void APMAnalytics::setUserData(const platform::Dictionary&) {}
void APMAnalytics::setUserDataOnSerialQueue(const platform::Dictionary&) {}
