/*
 * Writes one run for the export with the run record's writer.
 */
#include "automations/automation_listing_json.h"

#include "automations/automation_run_json.h"

namespace qh {

void automation_listing_to_json(const AutomationRun& run, JsonWriter& w) { automation_run_write(w, run); }

}  // namespace qh
