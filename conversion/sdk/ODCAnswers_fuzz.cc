// Hands arbitrary bytes to the conversion SDK's tasks as the bodies of the server's three answers
// (configuration, candidates, validation): each must refuse bad input with one of its errors,
// bounded in time and memory, and never crash. A well-formed configuration first gives the
// candidate task a client to process the answer with.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "conversion/sdk/ODCAsyncTask.h"
#include "platform/foundation/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<ODCContext> context = [] {
    auto made = std::make_shared<ODCContext>(nullptr, platform::DispatchQueue::serial("fuzz"), nullptr);
    ODCConfigFetcher fetcher(made);
    const std::string config = R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":4})";
    platform::Error error;
    if (!fetcher.createPSMRequestWithData(platform::Data(config.begin(), config.end()), &error)) abort();
    return made;
  }();
  const platform::Data body(data, data + size);
  platform::Error error;
  {
    // A separate context, so that the candidate task keeps the well-formed client.
    auto scratch = std::make_shared<ODCContext>(nullptr, context->serialQueue, nullptr);
    ODCConfigFetcher fetcher(scratch);
    (void)fetcher.createPSMRequestWithData(body, &error);
  }
  ODCCandidateFetcher candidates(context);
  (void)candidates.findPSMMatchesWithData(body, &error);
  ODCMatchValidator validator(context);
  (void)validator.storeValidatedPSMValue(body, &error);
  return 0;
}
