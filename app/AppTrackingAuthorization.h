// The tracking-authorisation request of the platform's tracking framework.
//
// AppRequestTrackingAuthorization(completion) calls the completion once, asynchronously, on the
// global queue, with the status (0 not determined, 1 restricted, 2 denied, 3 authorized). A
// device has no prompt here: the user's answer is what the platform event
// "trackingAuthorization" set (ATTrackingManager's status), and a status not yet determined stays
// so, as when the user dismissed the prompt.
#ifndef APP_APPTRACKINGAUTHORIZATION_H_
#define APP_APPTRACKINGAUTHORIZATION_H_

#include <cstdint>
#include <functional>

void AppRequestTrackingAuthorization(std::function<void(uint64_t status)> completion);

#endif  // APP_APPTRACKINGAUTHORIZATION_H_
