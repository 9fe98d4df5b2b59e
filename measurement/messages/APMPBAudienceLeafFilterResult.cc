/*
 * Provides the descriptor that lets the NANO runtime encode and decode one audience's filter
 * result, with its layout taken from upload.nano.h.
 */
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"

#include <iterator>

#include "measurement/messages/APMPBResultData.h"
#include "upload.nano.h"

namespace {

// Both result snapshots are optional single messages, not repeated ones.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt32,    // kAudienceId
    kNANOOptional | kNANOMessage,  // kCurrentData
    kNANOOptional | kNANOMessage,  // kPreviousData
    kNANOOptional | kNANOBool,     // kNewAudience
};

// Current and previous data share one child descriptor because both are APMPBResultData.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    &APMPBResultData::kDescriptor,
    &APMPBResultData::kDescriptor,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBAudienceLeafFilterResult::kDescriptor = {
    .layout = &apmpb_AudienceLeafFilterResult_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBAudienceLeafFilterResult",
};
