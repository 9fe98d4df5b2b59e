// The public API's registration function: what linking the public API makes visible before the
// app's main function runs. Called as the first of the engine side's start-up registrations
// (APMRunStartupRegistrations); calling it again changes nothing.
//
//   - the class "VLXAnalytics" in platform::ClassRegistry, with the class method
//     "topLevelVersion" (→ the platform family's version string); its presence also tells the
//     front end and the engine that the public API layer is linked;
//   - the class "VLXAnalyticsConnector" (protocol "VLXLibrary", class method
//     "componentsToRegister"), registered with the platform core as the library
//     "tamsorel-analytics", version "11.15.0";
//   - VLXAnalytics::startWithConfiguration as the platform core's analytics start entry.
#ifndef MEASUREMENT_API_VLXANALYTICSREGISTRATION_H_
#define MEASUREMENT_API_VLXANALYTICSREGISTRATION_H_

void VLXRegisterAnalyticsLibrary();

#endif  // MEASUREMENT_API_VLXANALYTICSREGISTRATION_H_
