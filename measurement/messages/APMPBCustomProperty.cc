/*
 * Defines the descriptor for APMPBCustomProperty, a key and value string pair whose layout comes
 * from experiment.nano.h; the experiment message tests check this descriptor against that layout
 * and against libprotobuf.
 */
#include "measurement/messages/APMPBCustomProperty.h"

#include <iterator>

#include "experiment.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kKey
    kNANOOptional | kNANOString,  // kValue
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBCustomProperty::kDescriptor = {
    .layout = &apmpb_CustomProperty_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBCustomProperty",
};
