/*
 * Describes a filter to the nano runtime through two parallel arrays in Field enum order: kTypes
 * holds each field's cardinality and kind, and kChildren holds the nested message descriptors.
 */
#include "measurement/messages/APMPBFilter.h"

#include <iterator>

#include "audience.nano.h"
#include "measurement/messages/APMPBNumberFilter.h"
#include "measurement/messages/APMPBStringFilter.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOMessage,  // kStringFilter
    kNANOOptional | kNANOMessage,  // kNumberFilter
    kNANOOptional | kNANOBool,     // kComplement
    kNANOOptional | kNANOString,   // kParamName
};

// Only the two filter fields nest messages, so the bool and string slots stay nullptr.
const NANOMessageDescriptor* const kChildren[] = {
    &APMPBStringFilter::kDescriptor,
    &APMPBNumberFilter::kDescriptor,
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBFilter::kDescriptor = {
    .layout = &apmpb_Filter_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBFilter",
};
