#pragma once
// Where in a JSON text the parser has got to: an input iterator that counts
// the bytes it hands out, and the "at line L column C" text of an offset.
// Shared by the strict reader and the locator of record errors.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace qh {

// Feeds a parser byte by byte while recording how far it has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char* base, size_t* consumed) : p_(p), base_(base), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char* base_;
  size_t* consumed_;
};

// " at line L column C" for a byte offset: the column is that of the last
// byte read, counted from 1 (0 right after a line feed).
std::string json_position_text(std::string_view text, size_t offset, size_t first_line = 1);

}  // namespace qh
