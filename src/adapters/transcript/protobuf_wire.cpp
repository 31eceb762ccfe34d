/*
 * Decodes protobuf wire-format bytes without a schema and gathers the texts nested inside.
 * parse_protobuf_fields reads tags and values with read_protobuf_varint and stops at the first
 * malformed field. collect_protobuf_strings then recurses through the length-delimited payloads: a
 * payload that parses exactly is treated as a nested message, and any other payload is tested as
 * text. One path vector, pushed and popped around each field, records the field numbers that lead
 * to each text found.
 */
#include "adapters/transcript/protobuf_wire.h"

#include <limits>

#include "core/text.h"

namespace qh {

namespace {

void collect_fields(const ProtobufFields& parsed, std::vector<uint32_t>& path, size_t depth,
                    std::vector<ProtobufTextHit>& hits);

bool mostly_printable(std::string_view text) {
  size_t chars = 0;
  size_t printable = 0;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    i += c.size;
    ++chars;
    const char32_t cp = c.code_point;
    // Counts code points, not bytes, and treats tab, newline and carriage return as printable. For
    // example, "ab\x01" gives 2 of 3, about 0.67, which is below kPrintableShare, so it is not
    // text.
    if (!is_control_char(cp) || cp == '\t' || cp == '\n' || cp == '\r') ++printable;
  }
  return chars > 0 && static_cast<double>(printable) / static_cast<double>(chars) >= kPrintableShare;
}

void collect_fields(const ProtobufFields& parsed, std::vector<uint32_t>& path, size_t depth,
                    std::vector<ProtobufTextHit>& hits) {
  for (const ProtobufField& f : parsed.fields) {
    if (f.kind != ProtobufWireKind::LengthDelimited) continue;
    // The number is pushed before the field is handled and popped after it, so `path` always runs
    // from the root to the current field and is unchanged when this returns.
    path.push_back(f.number);
    bool entered = false;
    // Equivalent to depth < kProtobufMaxDepth, so nested messages are entered only from depths 0
    // through 7; deeper payloads can only become texts.
    if (depth <= kProtobufMaxDepth - 1 && !f.payload.empty()) {
      const ProtobufFields nested = parse_protobuf_fields(f.payload);
      // A payload that parses only partly, or into zero fields, is not entered and falls through
      // to the text test instead.
      if (nested.exact && !nested.fields.empty()) {
        collect_fields(nested, path, depth + 1, hits);
        entered = true;
      }
    }
    if (!entered && f.payload.size() >= 2 && is_valid_utf8(f.payload) && mostly_printable(f.payload)) {
      hits.push_back(ProtobufTextHit{path, std::string(f.payload)});
    }
    path.pop_back();
  }
}

}  // namespace

// Each byte contributes its low 7 bits, lowest group first, and a set high bit means another byte
// follows. For example, 0x96 0x01 gives 0x16 | (1 << 7) = 150, and the next position is pos + 2.
std::optional<std::pair<uint64_t, size_t>> read_protobuf_varint(std::string_view bytes, size_t pos) {
  uint64_t value = 0;
  for (size_t k = 0; k < 10; ++k) {
    if (pos + k >= bytes.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[pos + k]);
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) return std::make_pair(value, pos + k + 1);
  }
  return std::nullopt;
}

ProtobufFields parse_protobuf_fields(std::string_view bytes) {
  ProtobufFields out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const auto tag = read_protobuf_varint(bytes, pos);
    if (!tag) return out;
    // A tag is the field number shifted left 3 bits, with the wire type in the low 3 bits; tag
    // 0x12 (18) is field 2 with wire type 2, which is length-delimited.
    const uint64_t number = tag->first >> 3;
    if (number == 0 || number > std::numeric_limits<uint32_t>::max()) return out;
    pos = tag->second;
    ProtobufField f;
    f.number = static_cast<uint32_t>(number);
    switch (tag->first & 7) {
      case 0: {
        const auto v = read_protobuf_varint(bytes, pos);
        if (!v) return out;
        pos = v->second;
        f.kind = ProtobufWireKind::Varint;
        break;
      }
      case 1:
        if (bytes.size() - pos < 8) return out;
        pos += 8;
        f.kind = ProtobufWireKind::Fixed64;
        break;
      case 5:
        if (bytes.size() - pos < 4) return out;
        pos += 4;
        f.kind = ProtobufWireKind::Fixed32;
        break;
      case 2: {
        const auto len = read_protobuf_varint(bytes, pos);
        // The length is compared with the bytes remaining after its prefix, written as a
        // subtraction so that a huge length cannot overflow an addition.
        if (!len || len->first > bytes.size() - len->second) return out;
        f.kind = ProtobufWireKind::LengthDelimited;
        // The payload is a view into `bytes`, so the caller's buffer must outlive the returned
        // fields.
        f.payload = bytes.substr(len->second, static_cast<size_t>(len->first));
        pos = len->second + static_cast<size_t>(len->first);
        break;
      }
      default:
        // Wire types 3, 4, 6 and 7 end the parse with the fields read so far and `exact` left
        // false.
        return out;
    }
    out.fields.push_back(f);
  }
  // Reaching the end after at least one field is exact; empty input is not.
  out.exact = !bytes.empty();
  return out;
}

void collect_protobuf_strings(std::string_view payload, std::vector<uint32_t>& path, size_t depth,
                              std::vector<ProtobufTextHit>& hits) {
  collect_fields(parse_protobuf_fields(payload), path, depth, hits);
}

// Checks only the shape, accepting hex digits of either case; it does not look at version or
// variant digits.
bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace qh
