#pragma once
// The two places that tasks run outside a checkout (and tasks started for MCP
// clients) share per data home, across every process using it. A slot is a
// directory under <data home>/dot/slots holding its holder's pid; a slot whose
// holder died is taken back by the next caller that looks.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace qh {

inline constexpr int kDotSlotCount = 2;

// Takes a free slot and returns its directory; while both are held, tries
// again every 2 seconds until `limit_seconds` have passed, then fails with
// dot_slots_busy_message. The slots directory is created when missing.
Result<std::filesystem::path> dot_acquire_slot(const std::filesystem::path& data_home, uint64_t limit_seconds);
// Gives a taken slot back: removes its directory. Errors are logged and
// otherwise ignored.
void dot_release_slot(const std::filesystem::path& slot);

// "Dot was busy with other tasks for {}, so this one didn't run. Send it
// again." with the limit in words.
std::string dot_slots_busy_message(uint64_t limit_seconds);

}  // namespace qh
