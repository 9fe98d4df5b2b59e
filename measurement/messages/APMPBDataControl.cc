/*
 * Defines the descriptor for APMPBDataControl: a name string, a repeated Region list and a bool,
 * in Field order, over the generated layout.
 */
#include "measurement/messages/APMPBDataControl.h"

#include <iterator>

#include "measurement/messages/APMPBRegion.h"
#include "measurement_config.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,   // kName
    kNANORepeated | kNANOMessage,  // kOptOutRegions
    kNANOOptional | kNANOBool,     // kField3
};

// Only kOptOutRegions is a message, so only slot 1 names a child descriptor.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    &APMPBRegion::kDescriptor,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBDataControl::kDescriptor = {
    .layout = &apmpb_DataControl_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBDataControl",
};
