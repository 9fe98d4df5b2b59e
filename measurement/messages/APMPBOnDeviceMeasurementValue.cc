/*
 * Describes one stored on-device measurement value, a timestamp and a string, to the NANOMessage
 * runtime.
 */
#include "measurement/messages/APMPBOnDeviceMeasurementValue.h"

#include <iterator>

#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt64,   // kSetTimestamp
    kNANOOptional | kNANOString,  // kValue
};

}  // namespace

// No field is a message, so children is nullptr rather than an array of nulls as in sibling
// descriptors.
const NANOMessageDescriptor APMPBOnDeviceMeasurementValue::kDescriptor = {
    .layout = &apmpb_OnDeviceMeasurementValue_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = nullptr,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBOnDeviceMeasurementValue",
};
