#pragma once
// Every setting a configuration file may hold, declared once. Loading,
// validation and the `config` command all walk this table; no other code
// knows a key that it does not list.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qh {

enum class ConfigKeyKind : uint8_t {
  Integer,
  Bool,
  AlwaysFalseBool,
  Enumeration,
  ProviderList,
  Path,
  Address,
};

// Limits of a value: inclusive bounds for integers, the allowed texts (in
// order) for enumerations and provider lists; nothing for the other kinds.
struct ConfigBounds {
  int64_t min = 0;
  int64_t max = 0;
  std::span<const std::string_view> values;
};

struct ConfigDefault {
  enum class Kind : uint8_t { None, Integer, Bool, List };
  Kind kind = Kind::None;
  int64_t integer = 0;
  bool boolean = false;
  std::span<const std::string_view> list;
};

struct ConfigKeySpec {
  ConfigKeyKind kind;
  ConfigBounds bounds;
  ConfigDefault default_value;
  std::string_view key;          // full dotted key
  std::string_view consumer;     // empty for a reserved key nothing reads
  std::string_view description;  // one sentence for the `config` command
  std::optional<std::string_view> env_var;
  bool project;                  // a project file may set it

  bool reserved() const { return consumer.empty(); }
};

inline constexpr size_t kConfigKeyCount = 18;

// In key order; this is also the order of every listing.
extern const std::array<ConfigKeySpec, kConfigKeyCount> CONFIG_KEYS;

// The entry whose key equals `key` exactly (case-sensitive), or null.
const ConfigKeySpec* config_key_find(std::string_view key);
// Position of a spec within CONFIG_KEYS.
size_t config_key_index(const ConfigKeySpec& spec);
// The distinct sections (text before the first dot), in table order.
std::span<const std::string_view> config_sections();

}  // namespace qh
