// What the system knows about how the app was installed: where its App Store receipt lives, and
// the images the loader mapped into the process (each from its header on, for a look at the main
// executable's load commands). The app's provisioning profile is a resource of the main bundle
// ("embedded" of type "mobileprovision", Bundle::pathForResource).
//
// This machine installs nothing from a store and loads no Mach-O images, so both are settable:
//   - the receipt path is the main bundle's "StoreKit/receipt" unless set (a store build's
//     receipt; "StoreKit/sandboxReceipt" plays a sandbox build); setting none plays a bundle
//     that has no receipt URL at all;
//   - the loaded images are none unless set; each is the bytes from its header to the end of its
//     load commands (or any bytes a test gives). They are handed out as given: readers check
//     every size against the buffer.
// Thread-safe.
#ifndef PLATFORM_ADSERVICES_INSTALL_PROBES_H_
#define PLATFORM_ADSERVICES_INSTALL_PROBES_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/object.h"

namespace platform {

class InstallProbes {
 public:
  // The path of the App Store receipt (the file need not exist), or none.
  static std::optional<std::string> appStoreReceiptPath();
  // Overrides the receipt path; none: no receipt URL.
  static void setAppStoreReceiptPath(std::optional<std::string> path);
  // Back to the main bundle's default.
  static void resetAppStoreReceiptPath();

  // The loaded images in load order (the main executable is one of them).
  static std::vector<std::shared_ptr<const Data>> loadedImages();
  static void setLoadedImages(std::vector<Data> images);
};

}  // namespace platform

#endif  // PLATFORM_ADSERVICES_INSTALL_PROBES_H_
