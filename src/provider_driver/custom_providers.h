#pragma once
// Custom model providers: HTTP endpoints reached with an API key that lives
// in an environment variable (only the variable's name is stored), kept in
// providers.json in the data home.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qh {

struct CustomProvider {
  std::string name;
  std::string base_url;
  std::string api_key_env;
  std::vector<std::string> models;

  bool operator==(const CustomProvider&) const = default;
};

struct ProviderConnectionCheck {
  std::string message;
  std::optional<uint16_t> http_status;
  bool reached = false;               // curl ran and exited 0
  std::optional<bool> key_accepted;  // nothing: not tested

  bool operator==(const ProviderConnectionCheck&) const = default;
};

// A missing file is an empty list; "read {path}" and "parse {path}" otherwise,
// each with its cause. Unknown keys are ignored; an entry may also be an
// array of its values in key order.
Result<std::vector<CustomProvider>> load_custom_providers(const std::filesystem::path& path);

// The first problem: empty name, a base URL that is no absolute URL, not
// http(s), or outside the URL policy, or an empty key variable name.
Status validate_custom_provider(const CustomProvider& provider);

// By name, ascending byte order; equal names keep their order.
void sort_custom_providers(std::vector<CustomProvider>& providers);

// The list as pretty JSON (two-space indentation), members in key order.
Result<std::string> custom_providers_json(const std::vector<CustomProvider>& providers);

// Replaces the file atomically (a private temporary file renamed over it):
// an interrupted save leaves the old list. The directory is created 0700;
// "create quillhart home directory" or "write {path}" on failure.
Status save_custom_providers(const std::filesystem::path& path, const std::vector<CustomProvider>& providers);

// Validates, then asks the endpoint through curl within 7 seconds; the key
// travels in a private temporary header file, never in an argument. A
// connection failure is a result; only validation, the header file and
// running curl are errors.
Result<ProviderConnectionCheck> check_custom_provider(const CustomProvider& provider);

}  // namespace qh
