// Deployment values: the hosts the system talks to, in one place.
//
// Each constant is a bare host name; every request to it is HTTPS (kDeploymentScheme). Paths are
// chosen by the component that calls the host. The network stand-in maps these hosts to local
// servers with $QPL_NETWORK_HOST_MAP ("https://<host>=http://127.0.0.1:<port>", comma
// separated), so tests and local runs never reach them. The names live under the reserved
// ".example" domain until the service's production names are set here.
#ifndef PLATFORM_CORE_DEPLOYMENT_H_
#define PLATFORM_CORE_DEPLOYMENT_H_

namespace platform::deployment {

inline constexpr const char* kDeploymentScheme = "https";

// The analytics service: bundle uploads ("/a"; an upload subdomain is put in front as its first
// label), remote configuration ("/config/app/<app ID>"), experiments ("/sdk-exp") and the
// SKAdNetwork conversion-value exchange ("/skan"). Also the reachability host of the engine's and
// the experiments' network clients.
inline constexpr const char* kAnalyticsHost = "app-measurement.vorlix.example";

// The analytics service's twin host for uploads from devices whose tracking authorisation status
// is "authorised" ("/a", with the same subdomain rule).
inline constexpr const char* kAnalyticsTrackingAuthorizedHost = "app-measurement-att.vorlix.example";

// The ad-services host: the deferred deep-link request ("/pagead/conversion/app/deeplink").
inline constexpr const char* kAdServicesHost = "ads.vorlix.example";

// The conversion SDK's private-set-membership endpoint ("/pagead/conversion/app/psm").
inline constexpr const char* kConversionPSMHost = "conversion.vorlix.example";

// The on-device conversion measurement host: "/odm/config", "/odm/psm", "/odm/validate".
inline constexpr const char* kOnDeviceMeasurementHost = "odm.vorlix.example";

// The platform's search-ads attribution API ("/api/v1/"), which exchanges the attribution token
// for the campaign details.
inline constexpr const char* kSearchAdsAttributionHost = "attribution.ads-platform.example";

// The dynamic-links service that shortens long links.
inline constexpr const char* kDynamicLinksHost = "links.vorlix.example";

// The help pages that the debug and verbose logging hints and the missing-framework warnings
// point to.
inline constexpr const char* kHelpHost = "help.vorlix.example";

}  // namespace platform::deployment

#endif  // PLATFORM_CORE_DEPLOYMENT_H_
