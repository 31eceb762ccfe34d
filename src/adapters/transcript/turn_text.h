#pragma once
// One conversation message's text, kept only as far as a handoff can show it.
//
// A handoff shows at most a few thousand bytes of any message, but deciding
// what to show needs facts about the whole text: its length, where its
// trimmed form starts and ends, whether it is injected context. TurnText
// holds those facts and the first bytes of the text, so a message of any size
// (a pasted attachment of several GiB included) costs a few KiB. It is built
// piece by piece by TurnTextBuilder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

class TurnText {
 public:
  // Bytes of the text, and of its trimmed form, that are kept: enough for
  // every cap of the handoff (6000 bytes) plus the byte that decides where a
  // cut falls.
  static constexpr size_t kHead = 6001;

  static TurnText of(std::string_view text);

  // Bytes of the whole text.
  uint64_t size() const { return size_; }
  // The first min(size, kHead) bytes.
  std::string_view head() const { return raw_head_; }
  // The whole text, when it is no longer than kHead bytes.
  std::optional<std::string_view> whole() const;

  // Bytes of the text with leading and trailing Unicode white space removed.
  uint64_t trimmed_size() const { return content_end_ > lead_ ? content_end_ - lead_ : 0; }
  // The first bytes of the text from its first character that is not white
  // space (at most kHead; may run past the trimmed end).
  std::string_view trimmed_head() const { return trimmed_head_; }
  // The text capped at `n` bytes (n < kHead) with the truncation marker.
  std::string capped(size_t n) const;
  // The trimmed text capped at `n` bytes (n < kHead); `cut` tells whether it
  // was longer.
  std::string trimmed_capped(size_t n, bool* cut = nullptr) const;

  // Context an agent injected rather than words the user typed: an
  // environment-context block with nothing after it, or AGENTS.md or
  // permissions instructions.
  bool is_injected_context() const;
  // A bare "ok", "continue" and the like.
  bool is_continuation_phrase() const;

  // Byte for byte the same text (by length and SHA-256).
  bool same_text(const TurnText& other) const { return size_ == other.size_ && digest_ == other.digest_; }

 private:
  friend class TurnTextBuilder;

  uint64_t size_ = 0;
  uint64_t lead_ = 0;         // bytes of leading white space
  uint64_t content_end_ = 0;  // end of the last character that is not white space
  uint64_t core_end_ = 0;     // end of the last character that is not white space, "!" or "."
  std::optional<uint64_t> close_tag_end_;  // end of the first "</environment_context>"
  std::string raw_head_;
  std::string trimmed_head_;  // the first bytes from the first character that is not white space
  std::array<unsigned char, 32> digest_{};
};

class TurnTextBuilder {
 public:
  TurnTextBuilder();
  ~TurnTextBuilder();
  TurnTextBuilder(TurnTextBuilder&&) noexcept;
  TurnTextBuilder& operator=(TurnTextBuilder&&) noexcept;

  // Appends the next piece of the text. Pieces may split a character.
  void append(std::string_view piece);
  TurnText finish();

 private:
  void scan(std::string_view bytes, uint64_t at);
  void character(uint64_t start, uint64_t end, uint32_t cp);

  TurnText t_;
  bool seen_content_ = false;
  std::string pending_;   // the start of a character split by a piece boundary
  std::string tag_tail_;  // the last bytes seen, for a tag split by a piece boundary
  struct Sha;             // incremental SHA-256
  std::unique_ptr<Sha> sha_;
};

}  // namespace qh
