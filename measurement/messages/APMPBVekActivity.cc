/*
 * Defines the descriptor for a message with a name string and a repeated list of runtime-entity
 * messages. kChildren runs parallel to kTypes: it holds null for the string and the entity
 * descriptor for the list.
 */
#include "measurement/messages/APMPBVekActivity.h"

#include <iterator>

#include "measurement/messages/APMPBRuntimeEntity.h"
#include "program.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,   // kName
    kNANORepeated | kNANOMessage,  // kData
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    &APMPBRuntimeEntity::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBVekActivity::kDescriptor = {
    .layout = &apmpb_VekActivity_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBVekActivity",
};
