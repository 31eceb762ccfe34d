#pragma once
// A help command that prints far more than 256 KiB is refused with one of two
// texts, depending on whether the capture's periodic size check ran before
// the program exited: on a busy machine the check usually wins. Tests of the
// refusal wording accept either; the probe's own tests pin each path.

#include <string>
#include <string_view>

namespace qh::test {

inline bool is_help_flood_refusal(std::string_view reason) {
  return reason == "Capability help output exceeded 256 KiB" ||
         reason == "Could not read bounded provider help or version output";
}

}  // namespace qh::test
