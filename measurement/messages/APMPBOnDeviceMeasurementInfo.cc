/*
 * Describes the on-device measurement info message: four optional fields, each an
 * OnDeviceMeasurementValue. Decoding any of them therefore recurses into that value's descriptor.
 */
#include "measurement/messages/APMPBOnDeviceMeasurementInfo.h"

#include <iterator>

#include "measurement/messages/APMPBOnDeviceMeasurementValue.h"
#include "upload.nano.h"

namespace {

// kField4 (tag 4) has the same type as the three named values, so it decodes and re-encodes the
// same way.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOMessage,  // kOdm1Value
    kNANOOptional | kNANOMessage,  // kOdm1SessionValue
    kNANOOptional | kNANOMessage,  // kOdm2Value
    kNANOOptional | kNANOMessage,  // kField4
};

// Every slot points at the same child descriptor, one per field in enum order.
const NANOMessageDescriptor* const kChildren[] = {
    &APMPBOnDeviceMeasurementValue::kDescriptor,
    &APMPBOnDeviceMeasurementValue::kDescriptor,
    &APMPBOnDeviceMeasurementValue::kDescriptor,
    &APMPBOnDeviceMeasurementValue::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBOnDeviceMeasurementInfo::kDescriptor = {
    .layout = &apmpb_OnDeviceMeasurementInfo_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBOnDeviceMeasurementInfo",
};
