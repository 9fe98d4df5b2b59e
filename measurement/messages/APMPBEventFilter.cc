/*
 * Defines the descriptor for APMPBEventFilter, whose layout comes from audience.nano.h: eight
 * fields in Field order, two of which are messages that need child descriptors.
 */
#include "measurement/messages/APMPBEventFilter.h"

#include <iterator>

#include "audience.nano.h"
#include "measurement/messages/APMPBFilter.h"
#include "measurement/messages/APMPBNumberFilter.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt32,    // kFilterId
    kNANOOptional | kNANOString,   // kEventName
    kNANORepeated | kNANOMessage,  // kFilters
    kNANOOptional | kNANOBool,     // kField4
    kNANOOptional | kNANOMessage,  // kEventCountFilter
    kNANOOptional | kNANOBool,     // kDynamic
    kNANOOptional | kNANOBool,     // kSequence
    kNANOOptional | kNANOBool,     // kSessionScoped
};

// Slot 2 reads each kFilters item as APMPBFilter, and slot 4 reads the single kEventCountFilter as
// APMPBNumberFilter; reordering kTypes means reordering these slots too.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, &APMPBFilter::kDescriptor, nullptr, &APMPBNumberFilter::kDescriptor, nullptr,
    nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBEventFilter::kDescriptor = {
    .layout = &apmpb_EventFilter_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBEventFilter",
};
