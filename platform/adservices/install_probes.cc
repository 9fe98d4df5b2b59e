/*
 * Holds the receipt-path override and the loaded images in one process-wide state under a mutex.
 * The receipt path needs a flag beside the optional, because an override of none differs from no
 * override. appStoreReceiptPath builds the main bundle's default only when no override is set.
 */
#include "platform/adservices/install_probes.h"

#include <mutex>

#include "platform/foundation/bundle.h"

namespace platform {

namespace {

struct ProbeState {
  std::mutex mutex;
  bool receiptOverridden = false;
  std::optional<std::string> receiptPath;
  std::vector<std::shared_ptr<const Data>> images;
};

ProbeState& probeState() {
  static auto* s = new ProbeState();
  return *s;
}

}  // namespace

std::optional<std::string> InstallProbes::appStoreReceiptPath() {
  {
    std::lock_guard<std::mutex> lock(probeState().mutex);
    if (probeState().receiptOverridden) return probeState().receiptPath;
  }
  // Built after the lock is released, so the bundle lookup never runs while the probe mutex is
  // held.
  return Bundle::main()->bundlePath() + "/StoreKit/receipt";
}

void InstallProbes::setAppStoreReceiptPath(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(probeState().mutex);
  probeState().receiptOverridden = true;
  probeState().receiptPath = std::move(path);
}

void InstallProbes::resetAppStoreReceiptPath() {
  std::lock_guard<std::mutex> lock(probeState().mutex);
  probeState().receiptOverridden = false;
  probeState().receiptPath.reset();
}

std::vector<std::shared_ptr<const Data>> InstallProbes::loadedImages() {
  std::lock_guard<std::mutex> lock(probeState().mutex);
  return probeState().images;
}

void InstallProbes::setLoadedImages(std::vector<Data> images) {
  std::vector<std::shared_ptr<const Data>> shared;
  shared.reserve(images.size());
  // The buffers are wrapped before the lock is taken. A later replacement keeps buffers already
  // handed out alive through their shared pointers.
  for (auto& image : images) shared.push_back(std::make_shared<const Data>(std::move(image)));
  std::lock_guard<std::mutex> lock(probeState().mutex);
  probeState().images = std::move(shared);
}

}  // namespace platform
