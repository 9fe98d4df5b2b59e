/*
 * Builds APMPBAudience's descriptor so the NANO runtime can decode an audience with its nested
 * property and event filters, using the layout from audience.nano.h.
 */
#include "measurement/messages/APMPBAudience.h"

#include <iterator>

#include "audience.nano.h"
#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBPropertyFilter.h"

namespace {

// Indexes 1 and 2 are repeated messages, decoded through the matching kChildren entries.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt32,    // kAudienceId
    kNANORepeated | kNANOMessage,  // kPropertyFilters
    kNANORepeated | kNANOMessage,  // kEventFilters
    kNANOOptional | kNANOBool,     // kField4
    kNANOOptional | kNANOBool,     // kField5
};

// Follows kTypes order: property filters at index 1, event filters at index 2.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, &APMPBPropertyFilter::kDescriptor, &APMPBEventFilter::kDescriptor, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBAudience::kDescriptor = {
    .layout = &apmpb_Audience_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBAudience",
};
