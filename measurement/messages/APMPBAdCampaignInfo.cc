/*
 * Defines the static descriptor through which the shared NANO runtime reads and writes
 * APMPBAdCampaignInfo. It pairs the nanopb layout from upload.nano.h with two per-field tables,
 * where entry i describes the field whose Field value is i.
 */
#include "measurement/messages/APMPBAdCampaignInfo.h"

#include <iterator>

#include "measurement/messages/APMPBDeepLinkZubParamsEntry.h"
#include "measurement/messages/APMPBMarketReferrerZubParamsEntry.h"
#include "upload.nano.h"

namespace {

// Each entry ORs a cardinality flag with a value type; the two repeated message fields come last,
// at indexes 8 and 9.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,   // kVclid
    kNANOOptional | kNANOString,   // kVbraid
    kNANOOptional | kNANOString,   // kZubSource
    kNANOOptional | kNANOInt64,    // kTimestamp
    kNANOOptional | kNANOString,   // kField5
    kNANOOptional | kNANOString,   // kField6
    kNANOOptional | kNANOString,   // kField7
    kNANOOptional | kNANOInt64,    // kField8
    kNANORepeated | kNANOMessage,  // kDeepLinkZubParams
    kNANORepeated | kNANOMessage,  // kMarketReferrerZubParams
};

// Non-null only where kTypes says kNANOMessage, naming the descriptor used for each repeated
// entry.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &APMPBDeepLinkZubParamsEntry::kDescriptor,
    &APMPBMarketReferrerZubParamsEntry::kDescriptor,
};

}  // namespace

// fieldCount is taken from kTypes alone, so kChildren must keep the same length and order.
const NANOMessageDescriptor APMPBAdCampaignInfo::kDescriptor = {
    .layout = &apmpb_AdCampaignInfo_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBAdCampaignInfo",
};
