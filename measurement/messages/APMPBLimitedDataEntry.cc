/*
 * Describes a limited-data entry to the nano runtime as two optional enum fields.
 */
#include "measurement/messages/APMPBLimitedDataEntry.h"

#include <iterator>

#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOEnum,  // kField1
    kNANOOptional | kNANOEnum,  // kField2
};

}  // namespace

// children is nullptr because neither field nests a message.
const NANOMessageDescriptor APMPBLimitedDataEntry::kDescriptor = {
    .layout = &apmpb_LimitedDataEntry_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = nullptr,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBLimitedDataEntry",
};
