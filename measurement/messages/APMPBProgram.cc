/*
 * Describes an event-editing program to the NANOMessage runtime: a repeated RuntimeEntity list and
 * one VekActivities message, both decoded through their child descriptors.
 */
#include "measurement/messages/APMPBProgram.h"

#include <iterator>

#include "measurement/messages/APMPBRuntimeEntity.h"
#include "measurement/messages/APMPBVekActivities.h"
#include "program.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANORepeated | kNANOMessage,  // kInstructions
    kNANOOptional | kNANOMessage,  // kVekActivities
};

// RuntimeEntity's descriptor refers to itself, so decoding a program recurses as deep as its
// statements nest, up to the bound the tests check against kNANOMaxNestingDepth.
const NANOMessageDescriptor* const kChildren[] = {
    &APMPBRuntimeEntity::kDescriptor,
    &APMPBVekActivities::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBProgram::kDescriptor = {
    .layout = &apmpb_Program_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBProgram",
};
