#include "store/row_fields.h"

namespace qh::row_fields_detail {

AppError unknown_word(std::string_view message, std::string_view text) {
  std::string out(message);
  const size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, text);
  return AppError(std::move(out));
}

Result<uint64_t> unsigned_in_range(int64_t v, uint64_t max) {
  if (v < 0 || static_cast<uint64_t>(v) > max) return AppError("out of range integral type conversion attempted");
  return static_cast<uint64_t>(v);
}

}  // namespace qh::row_fields_detail
