/*
 * Describes a referrer-parameters entry to the nano runtime as a key and value pair of optional
 * strings.
 */
#include "measurement/messages/APMPBMarketReferrerZubParamsEntry.h"

#include <iterator>

#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kKey
    kNANOOptional | kNANOString,  // kValue
};

}  // namespace

// No field nests a message, so children is nullptr rather than an array of nullptr slots.
const NANOMessageDescriptor APMPBMarketReferrerZubParamsEntry::kDescriptor = {
    .layout = &apmpb_MarketReferrerZubParamsEntry_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = nullptr,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBMarketReferrerZubParamsEntry",
};
