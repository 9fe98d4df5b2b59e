/*
 * Defines the descriptor for APMPBEvent: the repeated params list, the name, two int64 timestamps
 * and an int32, in Field order, with its layout from upload.nano.h.
 */
#include "measurement/messages/APMPBEvent.h"

#include <iterator>

#include "measurement/messages/APMPBEventParam.h"
#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANORepeated | kNANOMessage,  // kParams
    kNANOOptional | kNANOString,   // kName
    kNANOOptional | kNANOInt64,    // kTimestamp
    kNANOOptional | kNANOInt64,    // kPreviousTimestamp
    kNANOOptional | kNANOInt32,    // kField5
};

// Only slot 0, kParams, has a child, so each of its items is read as an APMPBEventParam.
const NANOMessageDescriptor* const kChildren[] = {
    &APMPBEventParam::kDescriptor, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBEvent::kDescriptor = {
    .layout = &apmpb_Event_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBEvent",
};
