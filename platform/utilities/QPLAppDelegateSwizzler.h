// Puts a proxy in front of the application's delegate so that libraries can receive the app's
// open-URL, continue-user-activity and background-URL-session calls without the app forwarding
// them.
//
//   isAppDelegateProxyEnabled()  the main bundle's Info.plist value kQPLAppDelegateProxyEnabledKey
//                                (a number or a string read as a bool); YES when absent or of
//                                another kind.
//   proxyOriginalDelegate()      installs the proxy in the shared UIApplication, once per process;
//                                nothing when the proxy is disabled.
//   registerAppDelegateInterceptor(i)  adds an interceptor, held weakly, and answers its ID (empty
//                                for a null interceptor). unregisterAppDelegateInterceptorWithID
//                                removes it.
//
// The proxy hands each intercepted call to every live interceptor that implements it, in
// registration order, then to the app's own delegate (read at the time of the call) when it
// implements it; an interceptor that has been destroyed is skipped and dropped. The open-URL and
// user-activity calls answer YES when any receiver answered YES. Every other delegate call goes to
// the app's delegate alone. Interceptors run without any lock held, so they may register or
// unregister interceptors. Thread-safe.
#ifndef PLATFORM_UTILITIES_QPLAPPDELEGATESWIZZLER_H_
#define PLATFORM_UTILITIES_QPLAPPDELEGATESWIZZLER_H_

#include <memory>
#include <string>

#include "platform/uikit/application.h"

// The Info.plist key that switches the proxy off when it holds NO.
inline constexpr const char* kQPLAppDelegateProxyEnabledKey = "VorlixAppDelegateProxyEnabled";

class QPLAppDelegateSwizzler {
 public:
  using InterceptorID = std::string;

  static bool isAppDelegateProxyEnabled();
  static void proxyOriginalDelegate();
  static InterceptorID registerAppDelegateInterceptor(const std::shared_ptr<platform::UIApplicationDelegate>& interceptor);
  static void unregisterAppDelegateInterceptorWithID(const InterceptorID& interceptorID);
};

#endif  // PLATFORM_UTILITIES_QPLAPPDELEGATESWIZZLER_H_
