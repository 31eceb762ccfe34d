/*
 * Builds TurnText summaries from message text fed in pieces. Every byte goes to an incremental
 * SHA-256, the first kHead bytes of the raw and trimmed text are kept, and a UTF-8 scan records
 * where the non-white-space content starts and ends. A character or the closing
 * environment-context tag can straddle a piece boundary, so the builder carries pending_ and
 * tag_tail_ between append calls. finish() flushes a dangling partial character and seals the
 * digest. The TurnText queries then answer from the stored offsets and heads alone.
 */
#include "adapters/transcript/turn_text.h"

#include <openssl/evp.h>
#include <string.h>

#include <algorithm>

#include "core/text.h"

namespace qh {

namespace {

constexpr std::string_view kCloseTag = "</environment_context>";

// Length of the character a byte starts; a stray byte counts alone.
size_t char_length(unsigned char b) {
  // For example, 0xE2 starts a 3-byte character. Continuation bytes and bytes from 0xF8 up fall
  // through to 1.
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b < 0xE0) return 2;
  if (b >= 0xE0 && b < 0xF0) return 3;
  if (b >= 0xF0 && b < 0xF8) return 4;
  return 1;
}

uint32_t decode(const unsigned char* p, size_t len) {
  if (len == 1) return p[0];
  // The lead byte keeps its low 7 - len bits, and each following byte adds 6 bits. For E2 80 A6:
  // 0x02, then 0x80, then 0x2026.
  uint32_t cp = p[0] & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}


}  // namespace

struct TurnTextBuilder::Sha {
  EVP_MD_CTX* ctx = nullptr;
  // The digest context is owned by Sha and freed with it.
  Sha() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(ctx); }
};

TurnText TurnText::of(std::string_view text) {
  TurnTextBuilder b;
  b.append(text);
  return b.finish();
}

std::optional<std::string_view> TurnText::whole() const {
  // raw_head_ holds only the first kHead bytes, so the whole text exists only when size_ fits in
  // it.
  if (size_ > kHead) return std::nullopt;
  return std::string_view(raw_head_);
}

std::string TurnText::capped(size_t n) const {
  // Since size_ ≤ n < kHead, raw_head_ already holds the entire text.
  if (size_ <= n) return raw_head_.substr(0, static_cast<size_t>(size_));
  return truncate_with_marker(raw_head_, n);
}

std::string TurnText::trimmed_capped(size_t n, bool* cut) const {
  const uint64_t ts = trimmed_size();
  if (cut) *cut = ts > n;
  // trimmed_head_ may run past the trimmed end into trailing white space, hence the substr to ts.
  if (ts <= n) return trimmed_head_.substr(0, static_cast<size_t>(ts));
  return truncate_with_marker(trimmed_head_, n);
}

bool TurnText::is_injected_context() const {
  // The text without its leading white space (trailing white space kept).
  const uint64_t t_size = size_ - std::min(lead_, size_);
  // t_size counts trailing white space. The 21-byte "<environment_context>" alone passes this
  // test.
  if (t_size <= 20) return false;
  const std::string_view t = trimmed_head_;
  if (t.starts_with("<environment_context>")) {
    // With no close tag anywhere, the text is injected. With a tag, it is injected only when the
    // last non-white-space byte ends at or before the first tag's end.
    if (!close_tag_end_) return true;
    return content_end_ <= *close_tag_end_;
  }
  if (t.starts_with("# AGENTS.md instructions")) return true;
  if (t.starts_with("<permissions instructions>")) return true;
  return false;
}

bool TurnText::is_continuation_phrase() const {
  // The core is the trimmed text minus trailing "!" and "." characters. For example, "Continue!!"
  // gives "continue". A text of only dots never sets core_end_ past lead_.
  if (core_end_ <= lead_) return false;
  const uint64_t len = core_end_ - lead_;
  // Only cores of 16 bytes or less are compared, and only ASCII letters are lowercased.
  if (len > trimmed_head_.size() || len > 16) return false;
  std::string core(trimmed_head_.substr(0, static_cast<size_t>(len)));
  for (char& c : core) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kPhrases[] = {"ok",       "yes",      "okay",     "go on",     "do it",
                                                  "proceed",  "continue", "carry on", "keep going"};
  return std::find(std::begin(kPhrases), std::end(kPhrases), core) != std::end(kPhrases);
}

TurnTextBuilder::TurnTextBuilder() : sha_(std::make_unique<Sha>()) {}
TurnTextBuilder::~TurnTextBuilder() = default;
TurnTextBuilder::TurnTextBuilder(TurnTextBuilder&&) noexcept = default;
TurnTextBuilder& TurnTextBuilder::operator=(TurnTextBuilder&&) noexcept = default;

void TurnTextBuilder::character(uint64_t start, uint64_t end, uint32_t cp) {
  // lead_ is fixed at the first non-space character. content_end_ moves with every non-space
  // character, and core_end_ with each one except "!" and ".".
  if (is_unicode_space(cp)) return;
  if (!seen_content_) {
    seen_content_ = true;
    t_.lead_ = start;
  }
  t_.content_end_ = end;
  if (cp != '!' && cp != '.') t_.core_end_ = end;
}

void TurnTextBuilder::scan(std::string_view bytes, uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      character(at + i, at + i + 1, b);
      ++i;
      continue;
    }
    const size_t len = char_length(b);
    // These are all the bytes left in the piece, fewer than the character needs, so they wait in
    // pending_ for the next append.
    if (i + len > n) {
      pending_.assign(bytes.substr(i));
      return;
    }
    character(at + i, at + i + len, decode(p + i, len));
    i += len;
  }
}

void TurnTextBuilder::append(std::string_view piece) {
  if (piece.empty()) return;
  const uint64_t at = t_.size_;
  // Every byte is hashed regardless of the caps, so same_text compares whole texts.
  EVP_DigestUpdate(sha_->ctx, piece.data(), piece.size());

  if (t_.raw_head_.size() < TurnText::kHead) {
    t_.raw_head_.append(piece.substr(0, TurnText::kHead - t_.raw_head_.size()));
  }

  if (!t_.close_tag_end_) {
    // 21 bytes, one less than the 22-byte tag. The tail alone can never hold a full tag, so any
    // match in the window crosses into this piece.
    constexpr size_t keep = kCloseTag.size() - 1;
    // A tag split by the boundary starts in the kept tail.
    if (!tag_tail_.empty()) {
      std::string window = tag_tail_;
      window.append(piece.substr(0, keep));
      const size_t pos = window.find(kCloseTag);
      // The window starts tag_tail_.size() bytes before this piece's offset at.
      if (pos != std::string::npos) t_.close_tag_end_ = at - tag_tail_.size() + pos + kCloseTag.size();
    }
    if (!t_.close_tag_end_) {
      const void* hit = ::memmem(piece.data(), piece.size(), kCloseTag.data(), kCloseTag.size());
      if (hit != nullptr) {
        t_.close_tag_end_ =
            at + static_cast<uint64_t>(static_cast<const char*>(hit) - piece.data()) + kCloseTag.size();
      }
    }
    // tag_tail_ becomes the last 21 bytes seen across pieces. A short piece is appended and the
    // front trimmed.
    if (piece.size() >= keep) {
      tag_tail_.assign(piece.substr(piece.size() - keep));
    } else {
      tag_tail_.append(piece);
      if (tag_tail_.size() > keep) tag_tail_.erase(0, tag_tail_.size() - keep);
    }
  }

  const bool had_content = seen_content_;
  bool content_began_in_split_char = false;
  size_t consumed = 0;
  if (!pending_.empty()) {
    // Finish the character that the previous piece split.
    const uint64_t start = at - pending_.size();
    const size_t need = char_length(static_cast<unsigned char>(pending_[0]));
    const size_t take = std::min(need - pending_.size(), piece.size());
    pending_.append(piece.substr(0, take));
    consumed = take;
    if (pending_.size() == need) {
      character(start, start + need, decode(reinterpret_cast<const unsigned char*>(pending_.data()), need));
      // If this split character is the first non-space one, its earlier bytes live only in
      // pending_, so trimmed_head_ starts from them.
      if (!had_content && seen_content_) {
        content_began_in_split_char = true;
        t_.trimmed_head_ = pending_;
      }
      pending_.clear();
    }
  }
  // If the piece only fed a still-incomplete character, there is nothing left to scan.
  if (pending_.empty()) scan(piece.substr(consumed), at + consumed);
  t_.size_ += piece.size();

  // The trimmed text's first bytes run from the first character that is
  // not white space.
  if (!seen_content_ || t_.trimmed_head_.size() >= TurnText::kHead) return;
  size_t from = 0;
  if (had_content) {
    from = 0;
  } else if (content_began_in_split_char) {
    from = consumed;
  } else {
    // For example, at = 10, piece "  hi" and lead_ = 12 give from = 2.
    from = static_cast<size_t>(t_.lead_ - at);
  }
  t_.trimmed_head_.append(piece.substr(from, TurnText::kHead - t_.trimmed_head_.size()));
  if (t_.trimmed_head_.size() > TurnText::kHead) t_.trimmed_head_.resize(TurnText::kHead);
}

TurnText TurnTextBuilder::finish() {
  // A character cut off by the end counts byte by byte.
  if (!pending_.empty()) {
    // Each leftover byte is passed as its own character, so the incomplete bytes count as content.
    const uint64_t start = t_.size_ - pending_.size();
    for (size_t k = 0; k < pending_.size(); ++k) {
      character(start + k, start + k + 1, static_cast<unsigned char>(pending_[k]));
    }
    pending_.clear();
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha_->ctx, t_.digest_.data(), &len);
  return std::move(t_);
}

}  // namespace qh
