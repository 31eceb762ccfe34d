#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider_driver/provider_check_json.h"

namespace qh {
namespace {

TEST(ProviderJson, SkippedProbesAreNullAndMaturityIsNamed) {
  JsonWriter w;
  w.begin_object();
  provider_check_result_to_json(w, "automation_probe", std::nullopt);
  provider_check_result_to_json(w, "engine_probe", ProviderCheckResult{true, "ok"});
  provider_maturity_name(w, "engine", ProviderMaturity::Experimental);
  w.end_object();
  EXPECT_EQ(std::move(w).finish().value(),
            R"({"automation_probe":null,"engine_probe":{"ok":true,"message":"ok"},"engine":"experimental"})");
}

}  // namespace
}  // namespace qh
