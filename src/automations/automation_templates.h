#pragma once
// The built-in automation templates that `automation new` starts from, and
// the filling of their `{placeholder}` tokens.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/placeholder.h"

namespace qh {

struct AutomationTemplate {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  std::string_view request;  // holds `{project}`
  uint32_t interval_minutes = 0;
  uint32_t timeout_minutes = 0;
};

// In listing order.
extern const std::array<AutomationTemplate, 5> kAutomationTemplates;

// The template whose id equals `id` ignoring ASCII letter case.
const AutomationTemplate* automation_template_find(std::string_view id);

// One line of `automation templates`, line feed included.
std::string automation_template_line(const AutomationTemplate& t);

// Replaces every `{key}` by its value, pair by pair in order (a later pair
// also sees text an earlier one put in).
std::string fill_placeholders(std::string_view request, const std::vector<Placeholder>& placeholders);

}  // namespace qh
