#pragma once

#include "automations/automation_records.h"
#include "json/writer.h"

namespace qh {

// Writes one run of the run export, members in their declared order, nested
// records in theirs; tagged objects write `kind` first.
void automation_listing_to_json(const AutomationRun& run, JsonWriter& w);

}  // namespace qh
