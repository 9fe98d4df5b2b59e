/*
 * Defines the descriptor for APMPBConsentInfoExtra, whose layout comes from upload.nano.h: a
 * single repeated message field whose items use APMPBLimitedDataEntry's descriptor.
 */
#include "measurement/messages/APMPBConsentInfoExtra.h"

#include <iterator>

#include "measurement/messages/APMPBLimitedDataEntry.h"
#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANORepeated | kNANOMessage,  // kLimitedDataModes
};

// Indexed like kTypes, so slot 0 belongs to kLimitedDataModes.
const NANOMessageDescriptor* const kChildren[] = {
    &APMPBLimitedDataEntry::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBConsentInfoExtra::kDescriptor = {
    .layout = &apmpb_ConsentInfoExtra_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBConsentInfoExtra",
};
