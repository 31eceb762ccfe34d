#pragma once

#include <variant>

#include "maintenance/enroll_args.h"
#include "maintenance/maint_args.h"

namespace qh {

// `quillhart maint <run|status|get|cancel|retry|events|enroll>`.
struct MaintCommand {
  // `get` and `cancel` take the same arguments; the variant tells them apart.
  struct Get {
    JobArgs args;
  };
  struct Cancel {
    JobArgs args;
  };

  std::variant<RunArgs, StatusArgs, Get, Cancel, RetryArgs, EventsArgs, EnrollArgs> value;
};

}  // namespace qh
