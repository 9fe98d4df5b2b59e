#include "platform/adservices/install_probes.h"

#include <mutex>

#include "platform/foundation/bundle.h"

namespace platform {

namespace {

struct State {
  std::mutex mutex;
  bool receiptOverridden = false;
  std::optional<std::string> receiptPath;
  std::vector<std::shared_ptr<const Data>> images;
};

State& state() {
  static auto* s = new State();
  return *s;
}

}  // namespace

std::optional<std::string> InstallProbes::appStoreReceiptPath() {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().receiptOverridden) return state().receiptPath;
  }
  return Bundle::main()->bundlePath() + "/StoreKit/receipt";
}

void InstallProbes::setAppStoreReceiptPath(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().receiptOverridden = true;
  state().receiptPath = std::move(path);
}

void InstallProbes::resetAppStoreReceiptPath() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().receiptOverridden = false;
  state().receiptPath.reset();
}

std::vector<std::shared_ptr<const Data>> InstallProbes::loadedImages() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().images;
}

void InstallProbes::setLoadedImages(std::vector<Data> images) {
  std::vector<std::shared_ptr<const Data>> shared;
  shared.reserve(images.size());
  for (auto& image : images) shared.push_back(std::make_shared<const Data>(std::move(image)));
  std::lock_guard<std::mutex> lock(state().mutex);
  state().images = std::move(shared);
}

}  // namespace platform
