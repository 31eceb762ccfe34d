#pragma once
// Reading bytes in the protobuf wire format without a schema: fields by
// number and kind, and the texts nested anywhere inside.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh {

enum class ProtobufWireKind : uint8_t { Varint, Fixed64, Fixed32, LengthDelimited };

struct ProtobufField {
  uint32_t number = 0;  // never 0
  ProtobufWireKind kind = ProtobufWireKind::Varint;
  std::string_view payload;  // length-delimited fields only; a view into the parsed bytes
};

struct ProtobufFields {
  std::vector<ProtobufField> fields;  // those read before any stop
  bool exact = false;                 // the bytes were consumed exactly, to their end
};

// A base-128 varint at `pos`: its value and the position after it; nothing
// when it runs past the end or has more than 10 bytes.
std::optional<std::pair<uint64_t, size_t>> read_protobuf_varint(std::string_view bytes, size_t pos);

// Fields until the end or the first thing that is not a well-formed field
// (field number 0, wire types 3, 4, 6, 7, a value or payload running past
// the end). Empty input gives no fields and not exact.
ProtobufFields parse_protobuf_fields(std::string_view bytes);

// A text found in a payload, with the field numbers leading to it.
struct ProtobufTextHit {
  std::vector<uint32_t> path;
  std::string text;

  bool operator==(const ProtobufTextHit&) const = default;
};

inline constexpr size_t kProtobufMaxDepth = 8;   // nested messages entered from paths of at most 8
inline constexpr double kPrintableShare = 0.85;

// Walks a payload: a length-delimited field whose bytes parse exactly as a
// message of at least one field (and lie no deeper than the limit) is
// entered; otherwise, when it is valid UTF-8 of at least 2 bytes and mostly
// printable, it is a text.
void collect_protobuf_strings(std::string_view payload, std::vector<uint32_t>& path, size_t depth,
                              std::vector<ProtobufTextHit>& hits);

// 36 bytes: hexadecimal digits with "-" at 8, 13, 18 and 23.
bool is_uuid_text(std::string_view text);

}  // namespace qh
