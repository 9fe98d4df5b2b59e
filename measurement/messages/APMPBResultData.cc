/*
 * Describes an audience's filter results: two repeated uint64 bit-word lists and two repeated
 * timestamp messages, one for dynamic filters and one for sequence filters.
 */
#include "measurement/messages/APMPBResultData.h"

#include <iterator>

#include "measurement/messages/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/messages/APMPBSequenceFilterResultTimestamp.h"
#include "upload.nano.h"

namespace {

// Status and results hold bit words. With filter f at bit f % 64 of word f / 64, filter 70 lands
// at bit 6 of word 1.
const uint32_t kTypes[] = {
    kNANORepeated | kNANOUInt64,   // kStatus
    kNANORepeated | kNANOUInt64,   // kResults
    kNANORepeated | kNANOMessage,  // kDynamicFilterTimestamps
    kNANORepeated | kNANOMessage,  // kSequenceFilterTimestamps
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
    &APMPBDynamicFilterResultTimestamp::kDescriptor,
    &APMPBSequenceFilterResultTimestamp::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBResultData::kDescriptor = {
    .layout = &apmpb_ResultData_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBResultData",
};
