#pragma once
// The field table of a JSON record: each field is written down once, as a
// row naming its key, the member it lives in and how it reads when absent or
// null, and the same rows drive both the writer and the strict reader.
//
//   constexpr JsonField<PollState> kPollStateFields[] = {
//       json_field<&PollState::automation_id>("automationId"),
//       json_field<&PollState::etag>("etag"),  // optional: null when empty
//   };
//   json_write_fields(w, state, kPollStateFields);
//   QH_TRY_STATUS(json_read_fields(reader, state, kPollStateFields));
//
// Rows are read in table order, so a record's errors come in the order of
// its fields and an unknown-key error names the keys in that order. Values
// that are not plain (enumerations, variants, nested records) plug in a
// codec per row:
//
//   struct Codec {
//     static void write(JsonWriter& w, const T& value);
//     static Result<T> read(const nlohmann::json& v, const JsonPath& path);
//   };
//
// A codec places its own errors (nested readers opened at `path` do so).
// A codec for a required member that reads it through the object reader
// instead (a plain read followed by a conversion, keeping the reader's
// messages) gives `read_field` in place of `read`:
//
//     static Result<T> read_field(ObjectReader& r, std::string_view key);
// Rows that fit none of this are written by hand: a JsonField with its own
// write and read functions (captureless lambdas).
//
// A member that is itself a record with a field table takes the table's own
// codec, JsonRecord:
//
//   json_field<&Release::artifacts,
//              JsonList<Artifact, JsonRecord<kArtifactFields, "struct Artifact">>>("artifacts"),

#include <concepts>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/member_traits.h"
#include "base/result.h"
#include "json/locate.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

// How a field reads when its key is absent or its value null, and how it
// writes when it holds nothing.
enum class JsonPresence : unsigned char {
  // Absent: "missing field"; null: the type error of a non-null value.
  Required,
  // An optional member: absent or null read as empty; empty writes null.
  Optional,
  // An optional member that is left out, not written as null, when empty;
  // absent or null read as empty.
  OmitEmpty,
  // Absent or null leave the member as the record starts out; always
  // written.
  Defaulted,
  // Absent leaves the member as the record starts out; null is refused as
  // for a required member. Always written.
  DefaultedNotNull,
};

template <typename Record>
struct JsonField {
  using RecordType = Record;
  std::string_view key;
  JsonPresence presence = JsonPresence::Required;
  // Writes the member (key and value), or nothing when it is left out.
  void (*write)(JsonWriter& w, const JsonField& field, const Record& record) = nullptr;
  // Reads the member into the record.
  Status (*read)(ObjectReader& r, const JsonField& field, Record& record) = nullptr;
};

// The plain codec: the member type is one the writer writes and
// ObjectReader::required reads (texts, bool, integers, double, lists of
// texts).
struct JsonPlain {};

// An enumeration written as one of `Names` (indexed by the enumerator's
// value); other words fail with the unknown-variant error.
template <typename E, const auto& Names>
struct JsonWord {
  static void write(JsonWriter& w, E value) { w.value(Names[static_cast<size_t>(value)]); }
  static Result<E> read(const nlohmann::json& v, const JsonPath& path) {
    auto index = json_get_word(v, std::span<const std::string_view>(Names));
    if (!index.ok()) return json_error_place(std::move(index).error(), path);
    return static_cast<E>(*index);
  }
};

// The codec of a value that has its own writer and reader functions:
// `Write(w, value)` and `Read(v, path)` or `Read(v)` (a reader that does not
// place its errors).
template <auto Write, auto Read>
struct JsonCodec {
  template <typename T>
  static void write(JsonWriter& w, const T& value) {
    Write(w, value);
  }
  static auto read(const nlohmann::json& v, const JsonPath& path) {
    if constexpr (std::is_invocable_v<decltype(Read), const nlohmann::json&, const JsonPath&>) {
      return Read(v, path);
    } else {
      return Read(v);
    }
  }
};

// A list written as an array of its elements, each by `Codec`; read back
// from an array (anything else fails with "invalid type: ..., expected a
// sequence for field `key`"), each element at its own place.
template <typename T, typename Codec>
struct JsonList {
  static void write(JsonWriter& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& item : items) Codec::write(w, item);
    w.end_array();
  }
  static Result<std::vector<T>> read(const nlohmann::json& v, const JsonPath& path);
};

namespace json_fields_detail {

// Elements of an array value, for JsonList without the full JSON header.
bool is_array(const nlohmann::json& v);
size_t array_size(const nlohmann::json& v);
const nlohmann::json& array_at(const nlohmann::json& v, size_t index);

template <typename Codec, typename T>
void write_value(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<Codec, JsonPlain>) {
    w.value(value);
  } else {
    Codec::write(w, value);
  }
}

template <typename Codec, typename T>
concept ReadsField = requires(ObjectReader& r, std::string_view key) {
  { Codec::read_field(r, key) } -> std::same_as<Result<T>>;
};

template <typename Codec, typename T>
Result<T> read_required(ObjectReader& r, std::string_view key) {
  if constexpr (std::is_same_v<Codec, JsonPlain>) {
    return r.required<T>(key);
  } else if constexpr (ReadsField<Codec, T>) {
    return Codec::read_field(r, key);
  } else {
    QH_TRY_ASSIGN(v, r.required_value(key));
    return Codec::read(*v, r.path_to(key));
  }
}

template <typename Codec, typename T>
Result<std::optional<T>> read_optional(ObjectReader& r, std::string_view key) {
  if constexpr (std::is_same_v<Codec, JsonPlain>) {
    return r.optional<T>(key);
  } else {
    const nlohmann::json* v = r.optional_value(key);
    if (v == nullptr) return std::optional<T>();
    QH_TRY_ASSIGN(value, Codec::read(*v, r.path_to(key)));
    return std::optional<T>(std::move(value));
  }
}

template <auto Member, typename Codec>
struct Row {
  using Record = typename MemberOf<decltype(Member)>::Record;
  using Type = typename MemberOf<decltype(Member)>::Type;
  static constexpr bool kOptional = OptionalOf<Type>::value;
  using Value = typename OptionalOf<Type>::Value;

  static void write(JsonWriter& w, const JsonField<Record>& field, const Record& record) {
    const Type& member = record.*Member;
    if constexpr (kOptional) {
      if (!member && field.presence == JsonPresence::OmitEmpty) return;
      w.key(field.key);
      if (member) {
        write_value<Codec>(w, *member);
      } else {
        w.null();
      }
    } else {
      w.key(field.key);
      write_value<Codec>(w, member);
    }
  }

  static Status read(ObjectReader& r, const JsonField<Record>& field, Record& record) {
    if (field.presence == JsonPresence::DefaultedNotNull && !r.has(field.key)) return ok_status();
    // A read_field codec serves required members only.
    if (ReadsField<Codec, Value> || field.presence == JsonPresence::Required ||
        field.presence == JsonPresence::DefaultedNotNull) {
      QH_TRY_ASSIGN(value, (read_required<Codec, Value>(r, field.key)));
      record.*Member = std::move(value);
      return ok_status();
    }
    if constexpr (!ReadsField<Codec, Value>) {
      QH_TRY_ASSIGN(value, (read_optional<Codec, Value>(r, field.key)));
      if constexpr (kOptional) {
        record.*Member = std::move(value);
      } else {
        if (value) record.*Member = std::move(*value);
      }
    }
    return ok_status();
  }
};

template <typename Fields>
using RecordOf = typename std::remove_cvref_t<decltype(*std::begin(std::declval<const Fields&>()))>::RecordType;

}  // namespace json_fields_detail

template <typename T, typename Codec>
Result<std::vector<T>> JsonList<T, Codec>::read(const nlohmann::json& v, const JsonPath& path) {
  if (!json_fields_detail::is_array(v)) {
    // A member names itself, as the object reader's own type errors do.
    std::string message = json_invalid_type(v, "a sequence").message();
    if (!path.empty() && !path.back().index) message += " for field `" + path.back().key + "`";
    return json_error_place(AppError(std::move(message)), path);
  }
  std::vector<T> out;
  const size_t n = json_fields_detail::array_size(v);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    QH_TRY_ASSIGN(item, Codec::read(json_fields_detail::array_at(v, i), json_path_element(path, i)));
    out.push_back(std::move(item));
  }
  return out;
}

// The row of member `Member`: required unless the member is an optional.
template <auto Member, typename Codec = JsonPlain>
constexpr auto json_field(std::string_view key) {
  using Row = json_fields_detail::Row<Member, Codec>;
  constexpr JsonPresence presence = Row::kOptional ? JsonPresence::Optional : JsonPresence::Required;
  return JsonField<typename Row::Record>{key, presence, &Row::write, &Row::read};
}

// The row of member `Member` with the given presence.
template <auto Member, typename Codec = JsonPlain>
constexpr auto json_field(std::string_view key, JsonPresence presence) {
  using Row = json_fields_detail::Row<Member, Codec>;
  return JsonField<typename Row::Record>{key, presence, &Row::write, &Row::read};
}

// Writes the rows' members into the object being written, in table order
// (an object begun sorted orders them itself).
template <typename Record>
void json_write_fields(JsonWriter& w, const Record& record,
                       std::type_identity_t<std::span<const JsonField<Record>>> fields) {
  for (const auto& field : fields) field.write(w, field, record);
}

// Reads the rows' members in table order; the first error wins.
template <typename Record>
Status json_read_fields(ObjectReader& r, Record& record,
                        std::type_identity_t<std::span<const JsonField<Record>>> fields) {
  for (const auto& field : fields) QH_TRY_STATUS(field.read(r, field, record));
  return ok_status();
}

// Keys that no row (nor any other read) names.
enum class JsonUnknownKeys : unsigned char { Refuse, Ignore };

// A whole record: an object of the rows' members.
template <typename Record>
void json_write_record(JsonWriter& w, const Record& record,
                       std::type_identity_t<std::span<const JsonField<Record>>> fields,
                       JsonObjectOrder order = JsonObjectOrder::Declared) {
  w.begin_object(order);
  json_write_fields(w, record, fields);
  w.end_object();
}

// Reads a whole record from an object reader; with Refuse, a key no read
// named fails with the unknown-field error.
template <typename Fields, typename Record = json_fields_detail::RecordOf<Fields>>
Result<Record> json_read_record(ObjectReader& r, const Fields& fields, JsonUnknownKeys unknown) {
  Record record{};
  QH_TRY_STATUS(json_read_fields(r, record, fields));
  if (unknown == JsonUnknownKeys::Refuse) QH_TRY_STATUS(r.finish());
  return record;
}

// The same for a value at `path` in its document ("struct X" names the
// record in the error of a value that is not an object).
template <typename Fields, typename Record = json_fields_detail::RecordOf<Fields>>
Result<Record> json_read_record_at(const nlohmann::json& v, const JsonPath& path, std::string_view expecting,
                                   const Fields& fields, JsonUnknownKeys unknown) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, expecting));
  return json_read_record(r, fields, unknown);
}

// The same for a value read on its own: the places its errors carry are
// counted from `v`, not from a document around it.
template <typename Fields, typename Record = json_fields_detail::RecordOf<Fields>>
Result<Record> json_read_record(const nlohmann::json& v, std::string_view expecting, const Fields& fields,
                                JsonUnknownKeys unknown) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, expecting));
  return json_read_record(r, fields, unknown);
}

// Whether a nested record's errors carry its place in the document around
// it, or places counted from the record itself (as when read on its own).
enum class JsonPlacement : unsigned char { Placed, Unplaced };

// The name a record gives itself in the error of a value that is not an
// object ("struct X"), as a template argument.
template <size_t N>
struct JsonRecordName {
  // Not explicit: the name is written as a plain literal.
  constexpr JsonRecordName(const char (&text)[N]) {
    for (size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
  char chars[N]{};
};

// The codec of a member that is a record with its own field table: written
// as an object of its rows, read back from one.
template <const auto& Fields, JsonRecordName Name, JsonUnknownKeys Unknown = JsonUnknownKeys::Ignore,
          JsonPlacement Placement = JsonPlacement::Placed>
struct JsonRecord {
  using Record = json_fields_detail::RecordOf<decltype(Fields)>;
  static void write(JsonWriter& w, const Record& record) { json_write_record(w, record, Fields); }
  static Result<Record> read(const nlohmann::json& v, const JsonPath& path) {
    if constexpr (Placement == JsonPlacement::Placed) {
      return json_read_record_at(v, path, Name.view(), Fields, Unknown);
    } else {
      return json_read_record(v, Name.view(), Fields, Unknown);
    }
  }
};

namespace json_fields_detail {
// The value of a complete written record, or the writer's fault (defined
// for nlohmann::json only).
template <typename Json>
Result<Json> written_value(JsonWriter&& w);
}  // namespace json_fields_detail

// A record as an in-memory JSON value, for documents built as values (whose
// objects keep their keys in ascending order). Fails only where the writer
// would. (`Json` stays a parameter so that this header needs only the
// forward declarations.)
template <typename Record, typename Json = nlohmann::json>
Result<Json> json_record_value(const Record& record, std::type_identity_t<std::span<const JsonField<Record>>> fields) {
  JsonWriter w;
  json_write_record(w, record, fields);
  return json_fields_detail::written_value<Json>(std::move(w));
}

}  // namespace qh
