/*
 * Describes an upload batch to the nano runtime: one repeated bundle field plus three scalars.
 * kTypes and kChildren are kept parallel in Field enum order.
 */
#include "measurement/messages/APMPBMeasurementBatch.h"

#include <iterator>

#include "measurement/messages/APMPBMeasurementBundle.h"
#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANORepeated | kNANOMessage,  // kBundles
    kNANOOptional | kNANOString,   // kField7
    kNANOOptional | kNANOString,   // kUploadSubdomain
    kNANOOptional | kNANOEnum,     // kField9
};

// Only kBundles nests a message, and each of its elements is encoded with the bundle descriptor.
const NANOMessageDescriptor* const kChildren[] = {
    &APMPBMeasurementBundle::kDescriptor,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBMeasurementBatch::kDescriptor = {
    .layout = &apmpb_MeasurementBatch_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBMeasurementBatch",
};
