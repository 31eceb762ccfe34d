#pragma once
// `quillhart provider ls|add|check|health`: custom providers, and the health
// of the coding-agent programs with the PATH self-report.

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/command_context.h"
#include "provider_driver/custom_providers.h"
#include "provider_driver/provider_args.h"
#include "provider_driver/provider_health.h"
#include "provider_driver/self_report.h"

namespace qh {

Status provider_command_run(const ProviderCommand& cmd, CommandContext& ctx);

// The health report's text and JSON forms.
std::string provider_health_text(const SelfReport& self, const std::vector<ProviderHealth>& reports);
Result<std::string> provider_health_json(const SelfReport& self, const std::vector<ProviderHealth>& reports);

// One `ls` line, with its line end.
std::string custom_provider_line(const CustomProvider& provider);

}  // namespace qh
