/*
 * Defines the descriptor for APMPBDeepLinkZubParamsEntry, a key and value string pair with its
 * layout from upload.nano.h.
 */
#include "measurement/messages/APMPBDeepLinkZubParamsEntry.h"

#include <iterator>

#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kKey
    kNANOOptional | kNANOString,  // kValue
};

}  // namespace

// No field is a message, so no child table is given.
const NANOMessageDescriptor APMPBDeepLinkZubParamsEntry::kDescriptor = {
    .layout = &apmpb_DeepLinkZubParamsEntry_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = nullptr,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBDeepLinkZubParamsEntry",
};
