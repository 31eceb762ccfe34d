/*
 * Parses JSON through the library's parse callback, keeping a stack of open containers to cap
 * nesting and to record keys repeated within one object. Each object reached from the root through
 * objects only carries its key chain. Objects under arrays carry none, so their repeats are not
 * recorded. Exceeding the depth throws out of the parse, and any failure yields nothing.
 */
#include "handoff/json_strict.h"

#include <set>

namespace qh {

namespace {

struct TooDeep {};

struct OpenContainer {
  bool is_object = false;
  std::set<std::string> keys;
  std::optional<std::vector<std::string>> chain;  // set when reached through keys only
  std::string last_key;
};

}  // namespace

bool StrictJson::key_repeated(const std::vector<std::string>& chain) const {
  for (const auto& r : repeated_keys) {
    if (r == chain) return true;
  }
  return false;
}

std::optional<StrictJson> parse_json_strict(std::string_view text, size_t max_depth) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  StrictJson out;
  std::vector<OpenContainer> open;
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        // Checked before the push: with max_depth 64, the 65th nested container throws.
        if (open.size() >= max_depth) throw TooDeep{};
        OpenContainer c;
        c.is_object = event == E::object_start;
        if (c.is_object) {
          // The root object starts an empty chain, so {"a":{"b":1,"b":2}} records ["a","b"].
          if (open.empty()) {
            c.chain.emplace();
          } else if (open.back().is_object && open.back().chain) {
            c.chain = *open.back().chain;
            c.chain->push_back(open.back().last_key);
          }
        }
        open.push_back(std::move(c));
        break;
      }
      case E::key: {
        if (!open.empty()) {
          auto& top = open.back();
          top.last_key = parsed.get<std::string>();
          // A failed insert means a repeat, recorded once per extra occurrence: a key seen three
          // times is recorded twice.
          if (!top.keys.insert(top.last_key).second && top.chain) {
            auto chain = *top.chain;
            chain.push_back(top.last_key);
            out.repeated_keys.push_back(std::move(chain));
          }
        }
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::value:
        break;
    }
    return true;
  };
  try {
    // With exceptions off, a syntax error gives a discarded value rather than a throw, but TooDeep
    // still escapes the callback.
    out.value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (out.value.is_discarded()) return std::nullopt;
  return out;
}

std::optional<uint64_t> json_as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace qh
