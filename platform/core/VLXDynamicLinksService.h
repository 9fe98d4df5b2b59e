// What the dynamic-links library's two halves share: the links service's network client, the
// reading of its answers and the characters left unencoded in a link's query values.
#ifndef PLATFORM_CORE_VLXDYNAMICLINKSSERVICE_H_
#define PLATFORM_CORE_VLXDYNAMICLINKSSERVICE_H_

#include <memory>
#include <optional>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url.h"
#include "platform/utilities/QPLNetwork.h"

// The client of the links service (made once; null when the transport cannot be set up).
std::shared_ptr<QPLNetwork> VLXDynamicLinksNetwork();

// The JSON object answered by the links service, or none with `error` filled: a transport error,
// a status other than 200, an answer over 64 KiB or one that is not a JSON object.
std::optional<platform::Dictionary> VLXDynamicLinksAnswer(const std::optional<QPLHTTPResponse>& response,
                                                          const platform::Data& body,
                                                          const std::optional<platform::Error>& transportError,
                                                          platform::Error* error);

// The unreserved characters (letters, digits, "-._~"): every other byte of a query value is
// percent-encoded, so a URL travels as one value.
const platform::URLCharacterSet& VLXDynamicLinksValueCharacters();

#endif  // PLATFORM_CORE_VLXDYNAMICLINKSSERVICE_H_
