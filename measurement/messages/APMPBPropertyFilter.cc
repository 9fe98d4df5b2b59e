/*
 * Describes a user-property filter of an audience: an id, a property name, one nested Filter and
 * three bool flags, in Field enum order.
 */
#include "measurement/messages/APMPBPropertyFilter.h"

#include <iterator>

#include "audience.nano.h"
#include "measurement/messages/APMPBFilter.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt32,    // kFilterId
    kNANOOptional | kNANOString,   // kPropertyName
    kNANOOptional | kNANOMessage,  // kFilter
    kNANOOptional | kNANOBool,     // kDynamic
    kNANOOptional | kNANOBool,     // kSequence
    kNANOOptional | kNANOBool,     // kSessionScoped
};

// Only index 2 (kFilter) is a message, so it is the one non-null entry. Moving a field in kTypes
// means moving its child here too.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, &APMPBFilter::kDescriptor, nullptr, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBPropertyFilter::kDescriptor = {
    .layout = &apmpb_PropertyFilter_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBPropertyFilter",
};
