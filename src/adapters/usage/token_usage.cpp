#include "adapters/usage/token_usage.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace {

namespace dom = simdjson::dom;
using nlohmann::json;

// input, output, cache read, cache creation (Claude); input, output, cached (Codex).
using Counts = std::array<uint64_t, 4>;

// How often a byte turns up in transcripts, roughly: common letters high,
// rare letters and "_" low. Used to pick the positions of a needle that
// rule out most places at a glance.
int byte_commonness(unsigned char c) {
  if (std::strchr("etaoinsrhl \"", c) != nullptr) return 10;
  if (std::strchr("dcumfpgwyb,:", c) != nullptr) return 6;
  if (c == '\\') return 5;
  if (std::strchr("vk", c) != nullptr) return 3;
  if (c == '_') return 2;
  if (std::strchr("jxqz", c) != nullptr) return 1;
  return 4;
}

// A needle with the three positions (two for a two-byte needle) whose bytes
// are compared first.
struct Needle {
  std::string_view text;
  size_t anchor[3] = {0, 0, 0};

  explicit Needle(std::string_view t) : text(t) {
    std::vector<size_t> order(t.size());
    for (size_t i = 0; i < t.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return byte_commonness(static_cast<unsigned char>(t[a])) < byte_commonness(static_cast<unsigned char>(t[b]));
    });
    for (size_t k = 0; k < 3; ++k) anchor[k] = order[std::min(k, order.size() - 1)];
  }
};

// Whether any needle occurs in the text. Sixteen positions at a time are
// compared against three bytes of every needle and only the survivors are
// confirmed, which keeps the scan near the speed of reading memory. Plain
// vector types, so it compiles to SSE2 on x86-64 and to NEON on arm64 alike.
bool contains_any(std::string_view text, std::span<const Needle> needles) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  constexpr size_t kStride = 64;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t longest = 0;
  for (const Needle& needle : needles) longest = std::max(longest, needle.text.size());
  const auto block_hits = [&](const Needle& needle, size_t at) {
    Bytes b0, b1, b2;
    std::memcpy(&b0, p + at + needle.anchor[0], 16);
    std::memcpy(&b1, p + at + needle.anchor[1], 16);
    std::memcpy(&b2, p + at + needle.anchor[2], 16);
    const auto& t = needle.text;
    return static_cast<Bytes>((b0 == static_cast<unsigned char>(t[needle.anchor[0]])) &
                              (b1 == static_cast<unsigned char>(t[needle.anchor[1]])) &
                              (b2 == static_cast<unsigned char>(t[needle.anchor[2]])));
  };
  size_t i = 0;
  for (; i + longest + kStride - 1 <= n; i += kStride) {
    for (const Needle& needle : needles) {
      const Bytes any = block_hits(needle, i) | block_hits(needle, i + 16) | block_hits(needle, i + 32) |
                        block_hits(needle, i + 48);
      uint64_t half[2];
      std::memcpy(half, &any, 16);
      if ((half[0] | half[1]) == 0) continue;
      // A candidate somewhere in these 64 positions: confirm them one by one.
      const std::string_view window = text.substr(i, kStride + needle.text.size() - 1);
      if (window.find(needle.text) != std::string_view::npos) return true;
    }
  }
  // The last few positions, one at a time.
  const std::string_view rest = text.substr(i);
  for (const Needle& needle : needles) {
    if (rest.find(needle.text) != std::string_view::npos) return true;
  }
  return false;
}

// A record can only matter when the line spells one of the type names the
// reader looks for. A JSON string may escape any character as "\uXXXX" (and
// letters in no other way), so a line without the name and without "\u"
// cannot hold it: such lines, the bulk of a transcript, are passed over
// without being parsed.
std::span<const Needle> claude_needles() {
  static const std::array<Needle, 2> needles = {Needle("assistant"), Needle("\\u")};
  return needles;
}
std::span<const Needle> codex_needles() {
  static const std::array<Needle, 3> needles = {Needle("token_count"), Needle("turn_context"), Needle("\\u")};
  return needles;
}

// The full parse of one line: simdjson first; a line it cannot take for
// reasons that still make valid JSON (integers beyond 64 bits, very deep
// nesting) goes to the general reader so that it counts like any other.
struct ParsedLine {
  bool ok = false;
  dom::element element;
  std::optional<json> fallback;
};

ParsedLine parse_line(dom::parser& parser, std::string_view line) {
  ParsedLine out;
  auto err = parser.parse(line.data(), line.size(), false).get(out.element);
  if (!err) {
    out.ok = true;
    return out;
  }
  if (err == simdjson::NUMBER_ERROR || err == simdjson::DEPTH_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) {
      out.ok = true;
      out.fallback = std::move(j);
    }
  }
  return out;
}

// --- Field access over either representation ---------------------------

struct Node {
  const json* j = nullptr;
  std::optional<dom::element> e;

  bool present() const { return j != nullptr || e.has_value(); }
  bool is_object() const { return j ? j->is_object() : (e && e->is_object()); }
  bool is_null() const { return j ? j->is_null() : (e && e->is_null()); }
  Node get(std::string_view key) const {
    Node n;
    if (j) {
      if (j->is_object()) {
        auto it = j->find(key);
        if (it != j->end()) n.j = &*it;
      }
    } else if (e && e->is_object()) {
      dom::element child;
      if (!(*e)[key].get(child)) n.e = child;
    }
    return n;
  }
  std::optional<std::string_view> string() const {
    if (j) {
      if (j->is_string()) return std::string_view(j->get_ref<const std::string&>());
      return std::nullopt;
    }
    std::string_view s;
    if (e && !e->get_string().get(s)) return s;
    return std::nullopt;
  }
  // A non-negative integer, else nothing.
  std::optional<uint64_t> count() const {
    if (j) {
      if (j->is_number_unsigned()) return j->get<uint64_t>();
      return std::nullopt;
    }
    if (!e || !(e->is_int64() || e->is_uint64())) return std::nullopt;
    uint64_t v = 0;
    if (e->get_uint64().get(v)) return std::nullopt;
    return v;
  }
};

Node root_of(const ParsedLine& p) {
  Node n;
  if (p.fallback) {
    n.j = &*p.fallback;
  } else {
    n.e = p.element;
  }
  return n;
}

// --- Claude --------------------------------------------------------------

// Looks ids up by view, so that the many lines of a message already seen
// cost no copy of its id.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ClaudeState {
  std::optional<std::string> model;
  std::unordered_map<std::string, size_t, IdHash, std::equal_to<>> index;  // message id -> entry
  std::vector<Counts> entries;                    // in order of first appearance
};

void claude_line(ClaudeState& st, const Node& root) {
  if (root.get("type").string() != std::optional<std::string_view>("assistant")) return;
  const Node message = root.get("message");
  if (!message.is_object()) return;
  const auto id = message.get("id").string();
  if (!id) return;
  if (auto model = message.get("model").string(); model && st.model != model) st.model = std::string(*model);
  const Node usage = message.get("usage");
  const Counts counts = {usage.get("input_tokens").count().value_or(0), usage.get("output_tokens").count().value_or(0),
                         usage.get("cache_read_input_tokens").count().value_or(0),
                         usage.get("cache_creation_input_tokens").count().value_or(0)};
  if (const auto it = st.index.find(*id); it != st.index.end()) {
    // The last line of a message carries its final usage.
    st.entries[it->second] = counts;
  } else {
    st.index.emplace(std::string(*id), st.entries.size());
    st.entries.push_back(counts);
  }
}

// A sum that would leave the count range stays at its top: wrapping round
// would make an enormous session look nearly free to the cost caps.
uint64_t add_capped(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

void claude_finish(ClaudeState& st, SessionUsage& u) {
  for (const Counts& c : st.entries) {
    u.input_tokens = add_capped(u.input_tokens, c[0]);
    u.output_tokens = add_capped(u.output_tokens, c[1]);
    u.cache_read_tokens = add_capped(u.cache_read_tokens, c[2]);
    u.cache_creation_tokens = add_capped(u.cache_creation_tokens, c[3]);
  }
  if (!st.entries.empty()) {
    const Counts& last = st.entries.back();
    u.context_tokens = add_capped(add_capped(last[0], last[2]), last[3]);
  }
  u.model = std::move(st.model);
  if (u.model) u.context_window = context_window_for_model(*u.model);
}

// --- Codex ---------------------------------------------------------------

struct CodexState {
  std::optional<std::string> model;
  Counts totals{};
  std::optional<uint64_t> context;
  std::optional<uint64_t> window;
};

void codex_line(CodexState& st, const Node& root) {
  const auto type = root.get("type").string();
  if (!type) return;
  const Node payload = root.get("payload");
  if (*type == "turn_context") {
    if (auto model = payload.get("model").string()) st.model = std::string(*model);
    return;
  }
  if (*type != "event_msg" || payload.get("type").string() != std::optional<std::string_view>("token_count")) return;
  const Node info = payload.get("info");
  if (!info.present() || info.is_null()) return;
  const Node total = info.get("total_token_usage");
  if (total.is_object()) {
    st.totals = {total.get("input_tokens").count().value_or(0), total.get("output_tokens").count().value_or(0),
                 total.get("cached_input_tokens").count().value_or(0), 0};
  } else {
    st.totals = {};
  }
  st.context = info.get("last_token_usage").get("input_tokens").count();
  if (auto w = info.get("model_context_window").count()) st.window = *w;
}

void codex_finish(CodexState& st, SessionUsage& u) {
  u.input_tokens = st.totals[0];
  u.output_tokens = st.totals[1];
  u.cache_read_tokens = st.totals[2];
  u.cache_creation_tokens = 0;
  u.context_tokens = st.context;
  u.model = std::move(st.model);
  if (st.window) {
    u.context_window = st.window;
  } else if (u.model) {
    u.context_window = context_window_for_model(*u.model);
  }
}

}  // namespace

Result<LineReader> open_session_transcript(const std::filesystem::path& path, std::string_view label) {
  auto reader = LineReader::open(path);
  if (!reader.ok()) {
    return std::move(reader).error().context(fmt::format("could not read {} session {}", label, path.string()));
  }
  return std::move(reader).value();
}

Result<SessionUsage> read_session_token_usage(AgentKind agent, const SessionRef& session) {
  SessionUsage usage;
  usage.agent = agent;
  usage.session_id = session.id;
  if (agent != AgentKind::Claude && agent != AgentKind::Codex) return usage;

  const bool claude = agent == AgentKind::Claude;
  const std::string_view label = claude ? "Claude" : "Codex";
  QH_TRY_ASSIGN(reader, open_session_transcript(session.native_path, label));

  dom::parser parser;
  ClaudeState claude_state;
  CodexState codex_state;
  for (;;) {
    auto next = reader.next();
    // A read that fails part-way would report a fraction of the session as
    // all of it, and the cost caps would act on that; say so instead.
    if (!next.ok()) {
      return std::move(next).error().context(
          fmt::format("could not read {} session {}", label, session.native_path.string()));
    }
    if (!next->has_value()) break;
    const std::string_view line = (*next)->text;
    if (line.empty()) continue;
    const bool candidate =
        contains_any(line, claude ? claude_needles() : codex_needles());
    if (!candidate) continue;
    const ParsedLine parsed = parse_line(parser, line);
    if (!parsed.ok) {
      log_record(LogLevel::Debug, fmt::format("a line of {} passed over in the token count: not JSON",
                                              display_path(session.native_path)));
      continue;
    }
    if (claude) {
      claude_line(claude_state, root_of(parsed));
    } else {
      codex_line(codex_state, root_of(parsed));
    }
  }
  if (claude) {
    claude_finish(claude_state, usage);
  } else {
    codex_finish(codex_state, usage);
  }
  usage.context_percent = context_percent_of(usage.context_tokens, usage.context_window);
  usage.level = usage_level_for_percent(usage.context_percent);
  return usage;
}

}  // namespace qh
