/*
 * Describes the numeric comparison message to the NANOMessage runtime: five optional scalar fields
 * in Field enum order, bound to nanopb's layout.
 */
#include "measurement/messages/APMPBNumberFilter.h"

#include <iterator>

#include "audience.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOEnum,    // kComparisonType
    kNANOOptional | kNANOBool,    // kMatchAsFloat
    kNANOOptional | kNANOString,  // kComparisonValue
    kNANOOptional | kNANOString,  // kMinComparisonValue
    kNANOOptional | kNANOString,  // kMaxComparisonValue
};

// None of the five fields is a message, so every slot is null.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBNumberFilter::kDescriptor = {
    .layout = &apmpb_NumberFilter_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBNumberFilter",
};
