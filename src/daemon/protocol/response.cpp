/*
 * Converts daemon responses to and from one line of JSON text, and renders them for logs. Writing
 * puts "type" first, taken from kResponseTypes, and then write_fields adds the members of that
 * kind. Reading parses the line, maps the "type" tag to a variant index through the same table,
 * and read_fields builds the alternative at that index. Output frames take shortcuts both ways:
 * response_to_json and append_output_frame build their text by hand, and response_from_json has
 * the parser lift "data" out instead of copying it into the parsed value.
 */
#include "daemon/protocol/response.h"

#include <fmt/format.h>

#include <array>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/hash.h"
#include "core/overload.h"
#include "daemon/protocol/json_fields.h"
#include "json/fast_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

using nlohmann::json;

// Indexed by Response::index(), so entry i is the tag of alternative i. Both writing and reading
// depend on this order, so a new alternative needs its tag at the matching position and a case in
// read_fields.
constexpr std::array<std::string_view, 11> kResponseTypes = {"ok",     "created", "sessions", "binding",
                                                             "attached", "output", "limit",    "live",
                                                             "exited", "lagged",  "error"};

// Writes only the members after "type". Ok and Live fall to the generic lambda, which writes
// nothing, so their objects are just {"type":"ok"} and {"type":"live"}.
void write_fields(JsonWriter& out, const Response& response) {
  std::visit(Overload{
                 [&](const response::Created& r) {
                   out.key("session");
                   session_info_write_json(out, r.session);
                 },
                 [&](const response::Sessions& r) {
                   out.key("sessions").begin_array();
                   for (const auto& info : r.sessions) session_info_write_json(out, info);
                   out.end_array();
                 },
                 [&](const response::Binding& r) {
                   out.key("binding");
                   binding_write_json(out, r.binding);
                 },
                 [&](const response::Attached& r) {
                   out.key("gap");
                   // A missing gap is written as an explicit null, not left out; the reader takes
                   // it through optional_value.
                   if (r.gap) {
                     seq_gap_write_json(out, *r.gap);
                   } else {
                     out.null();
                   }
                   out.member("replay_end", r.replay_end);
                 },
                 [&](const response::Output& r) { out.member("seq", r.seq).member("data", r.data); },
                 [&](const response::Limit& r) {
                   out.key("event");
                   limit_event_write(out, r.event);
                 },
                 [&](const response::Exited& r) { out.member("code", r.code); },
                 [&](const response::Lagged& r) { out.member("next_seq", r.next_seq); },
                 [&](const response::Error& r) { out.member("message", r.message); },
                 [&](const auto&) {},
             },
             response);
}

// `data`: the member "data" when the reader lifted it out of `value`.
Result<Response> read_fields(size_t index, const json& value, std::optional<std::string_view> data) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  // The case numbers are positions in kResponseTypes (1 = "created" up to 10 = "error"). Index 0
  // ("ok") takes the default branch and reads no members.
  switch (index) {
    case 1: {
      QH_TRY_ASSIGN(v, r.required_value("session"));
      QH_TRY_ASSIGN(info, session_info_from_json(*v));
      return Response(response::Created{std::move(info)});
    }
    case 2: {
      QH_TRY_ASSIGN(v, r.required_array("sessions"));
      response::Sessions s;
      // One entry that fails to parse fails the whole list; a partial Sessions is never returned.
      for (const json& item : *v) {
        QH_TRY_ASSIGN(info, session_info_from_json(item));
        s.sessions.push_back(std::move(info));
      }
      return Response(std::move(s));
    }
    case 3: {
      QH_TRY_ASSIGN(v, r.required_value("binding"));
      QH_TRY_ASSIGN(binding, deserialize_provider_binding(*v));
      return Response(response::Binding{std::move(binding)});
    }
    case 4: {
      response::Attached a;
      // When "gap" is absent, a.gap stays empty and only replay_end is required.
      if (const json* gap = r.optional_value("gap")) {
        QH_TRY_ASSIGN(g, seq_gap_from_json(*gap));
        a.gap = g;
      }
      QH_TRY_ASSIGN(replay_end, r.required<uint64_t>("replay_end"));
      a.replay_end = replay_end;
      return Response(a);
    }
    case 5: {
      QH_TRY_ASSIGN(seq, r.required<uint64_t>("seq"));
      // When the parser lifted "data", the text comes from that view and value is not searched for
      // it. Otherwise it is read as a required string. Either way the base64 is kept as text, not
      // decoded.
      if (data) return Response(response::Output{seq, std::string(*data)});
      QH_TRY_ASSIGN(text, r.required<std::string>("data"));
      return Response(response::Output{seq, std::move(text)});
    }
    case 6: {
      QH_TRY_ASSIGN(v, r.required_value("event"));
      QH_TRY_ASSIGN(event, limit_event_from_json(*v));
      return Response(response::Limit{std::move(event)});
    }
    case 7: return Response(response::Live{});
    case 8: {
      // The code is optional: {"type":"exited"} gives Exited with no code.
      QH_TRY_ASSIGN(code, r.optional<uint32_t>("code"));
      return Response(response::Exited{code});
    }
    case 9: {
      QH_TRY_ASSIGN(next_seq, r.required<uint64_t>("next_seq"));
      return Response(response::Lagged{next_seq});
    }
    case 10: {
      QH_TRY_ASSIGN(message, r.required<std::string>("message"));
      return Response(response::Error{std::move(message)});
    }
    default: return Response(response::Ok{});
  }
}

// Printable ASCII without quotation mark and backslash.
bool needs_no_escape(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // The flags are ORed over every byte instead of returning at the first bad one, so the whole
  // string is always scanned. Example: "aGk=" leaves bad at 0 and gives true, while a quote
  // anywhere sets it and gives false.
  unsigned char bad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = p[i];
    bad |= static_cast<unsigned char>(!is_printable_ascii(static_cast<char>(c))) |
           static_cast<unsigned char>(c == '"') | static_cast<unsigned char>(c == '\\');
  }
  return bad == 0;
}

}  // namespace

// Encodes the raw bytes here, so the Output holds base64 text, the form it travels in.
Response response_output(uint64_t seq, std::string_view bytes) { return response::Output{seq, base64_encode(bytes)}; }

// Writes the same key order as the fast path of response_to_json (type, seq, data), plus the line
// feed, and encodes straight onto out. Example: seq 7 and bytes "hi" append
// {"type":"output","seq":7,"data":"aGk="} and a line feed.
void append_output_frame(std::string& out, uint64_t seq, std::string_view bytes) {
  out += R"({"type":"output","seq":)";
  out += std::to_string(seq);
  out += R"(,"data":")";
  base64_encode_append(out, bytes);
  out += "\"}\n";
}

Response response_error(const AppError& error) { return response::Error{error.to_string()}; }

// The variant has eleven alternatives, which matches the size of the table, so every index() is in
// range.
std::string_view response_type_name(const Response& response) { return kResponseTypes[response.index()]; }

Result<std::string> response_to_json(const Response& response) {
  // Output frames are most of the traffic and their base64 text needs no
  // escaping: build them directly.
  if (const auto* output = std::get_if<response::Output>(&response); output && needs_no_escape(output->data)) {
    std::string text = R"({"type":"output","seq":)";
    text.reserve(text.size() + 24 + output->data.size());
    text += std::to_string(output->seq);
    text += R"(,"data":")";
    text += output->data;
    text += "\"}";
    return text;
  }
  JsonWriter out;
  out.begin_object();
  out.member("type", response_type_name(response));
  write_fields(out, response);
  out.end_object();
  // Fails when any writer call recorded a failure, for example write_path_value on a path that is
  // not UTF-8.
  return std::move(out).finish();
}

Result<Response> response_from_json(std::string_view line) {
  // An output frame's data is most of its bytes: it is read without a copy
  // into the parsed value (other kinds skip the member).
  QH_TRY_ASSIGN(parsed, json_parse_fast_lifting(line, "data"));
  QH_TRY_ASSIGN(type, daemon_json::tag_value(parsed.value, "type", "internally tagged enum Response"));
  // An unknown tag fails here with the unknown-variant message, so read_fields only sees positions
  // in the table.
  QH_TRY_ASSIGN(index, daemon_json::variant_index(type, kResponseTypes));
  // parsed.lifted is filled only when the line had a "data" member; other kinds skip that member.
  return read_fields(index, parsed.value, parsed.lifted);
}

std::string response_debug(const Response& response) {
  // Each alternative has its own lambda and there is no generic fallback, so a new Response
  // alternative will not compile until it is rendered here.
  return std::visit(
      Overload{
          [](const response::Ok&) -> std::string { return "Ok"; },
          [](const response::Created& r) { return "Created { session: " + session_info_debug(r.session) + " }"; },
          [](const response::Sessions& r) {
            std::vector<std::string> items;
            for (const auto& info : r.sessions) items.push_back(session_info_debug(info));
            return fmt::format("Sessions {{ sessions: [{}] }}", fmt::join(items, ", "));
          },
          [](const response::Binding& r) { return "Binding { binding: " + binding_debug(r.binding) + " }"; },
          [](const response::Attached& r) {
            const std::string gap = r.gap ? "Some(" + seq_gap_debug(*r.gap) + ")" : "None";
            return fmt::format("Attached {{ gap: {}, replay_end: {} }}", gap, r.replay_end);
          },
          [](const response::Output& r) {
            return fmt::format("Output {{ seq: {}, data: {} }}", r.seq, debug_quoted(r.data));
          },
          [](const response::Limit& r) { return "Limit { event: " + limit_event_debug(r.event) + " }"; },
          [](const response::Live&) -> std::string { return "Live"; },
          [](const response::Exited& r) {
            // Example: a code of 3 gives "Exited { code: Some(3) }", and no code gives "Exited {
            // code: None }".
            return fmt::format("Exited {{ code: {} }}", r.code ? fmt::format("Some({})", *r.code) : "None");
          },
          [](const response::Lagged& r) { return fmt::format("Lagged {{ next_seq: {} }}", r.next_seq); },
          [](const response::Error& r) { return "Error { message: " + debug_quoted(r.message) + " }"; },
      },
      response);
}

}  // namespace qh
