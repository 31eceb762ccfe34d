#pragma once
// What the field tables (of JSON records and of stored rows) learn from a
// pointer to a data member: the record it belongs to, the member's type, and
// whether that type is an optional.

#include <optional>
#include <type_traits>

namespace qh {

template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// True for std::optional<T>; Value is the type it holds (T itself for any
// other type).
template <typename T>
struct OptionalOf : std::false_type {
  using Value = T;
};
template <typename T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using Value = T;
};

}  // namespace qh
