// Facts about the device and the install that the utilities library answers: the OS version, the
// hardware model identifier, whether the app came from the App Store and whether it runs on the
// simulator.
//
// This machine is none of those devices, so the version, the model and the store flag are
// settable (tests) and default to those of a current phone: OS "17.5", model "iPhone15,2" (never
// the host's uname), not from the App Store. Thread-safe.
#ifndef PLATFORM_UTILITIES_QPLAPPENVIRONMENTUTIL_H_
#define PLATFORM_UTILITIES_QPLAPPENVIRONMENTUTIL_H_

#include <string>

class QPLAppEnvironmentUtil {
 public:
  static std::string systemVersion();
  static void setSystemVersion(const std::string& version);

  // The hardware model identifier ("iPhone15,2"; "x86_64" or "arm64" would be a simulator).
  static std::string deviceModel();
  static void setDeviceModel(const std::string& model);

  static bool isFromAppStore();
  static void setIsFromAppStore(bool fromAppStore);

  // Always NO: the stand-in plays a device.
  static bool isSimulator();
};

#endif  // PLATFORM_UTILITIES_QPLAPPENVIRONMENTUTIL_H_
