#include "core/shown_text_buf.h"

#include <ostream>

#include "core/text.h"

namespace qh {

namespace {

// Whether the rule leaves every byte of `text` as it is: printable ASCII and
// the layout controls, the common case, passed on without a copy.
bool shown_as_is(std::string_view text) {
  for (const char c : text) {
    if (!is_printable_ascii(c) && c != '\n' && c != '\t') return false;
  }
  return true;
}

// Where a character that the end of `text` cuts off begins; text.size() when
// the text ends on a whole character (or on an invalid run that no further
// byte could complete).
size_t cut_off_start(std::string_view text) {
  size_t start = text.size();
  // A character is at most four bytes: a lead byte and up to three
  // continuation bytes (10xxxxxx).
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  if (start < text.size() && utf8_char_at(text, start).cut_off) return start;
  return text.size();
}

}  // namespace

ShownTextBuf::~ShownTextBuf() { (void)release_held(); }

bool ShownTextBuf::pass(std::string_view text) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.append(text);
    text = joined;
  }
  // The buffer keeps no state while writes end on whole characters, so
  // threads that each write whole lines share it as they shared the
  // descriptor before it.
  const size_t whole = cut_off_start(text);
  if (whole < text.size()) held_.assign(text.substr(whole));
  text = text.substr(0, whole);
  if (shown_as_is(text))
    return sink_.sputn(text.data(), static_cast<std::streamsize>(text.size())) ==
           static_cast<std::streamsize>(text.size());
  const std::string shown = escape_control_chars(text, kLayoutControls);
  return sink_.sputn(shown.data(), static_cast<std::streamsize>(shown.size())) ==
         static_cast<std::streamsize>(shown.size());
}

bool ShownTextBuf::release_held() {
  if (held_.empty()) return true;
  const std::string shown = escape_control_chars(held_, kLayoutControls);
  held_.clear();
  return sink_.sputn(shown.data(), static_cast<std::streamsize>(shown.size())) ==
         static_cast<std::streamsize>(shown.size());
}

bool ShownTextBuf::write_verbatim(std::string_view bytes) {
  if (!release_held()) return false;
  return sink_.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size())) ==
         static_cast<std::streamsize>(bytes.size());
}

ShownTextBuf::int_type ShownTextBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  if (held_.empty() && (is_printable_ascii(c) || c == '\n' || c == '\t')) {
    return traits_type::eq_int_type(sink_.sputc(c), traits_type::eof()) ? traits_type::eof() : ch;
  }
  return pass(std::string_view(&c, 1)) ? ch : traits_type::eof();
}

std::streamsize ShownTextBuf::xsputn(const char* s, std::streamsize n) {
  return pass(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
}

int ShownTextBuf::sync() {
  const bool released = release_held();
  return sink_.pubsync() == 0 && released ? 0 : -1;
}

void write_verbatim(std::ostream& out, std::string_view bytes) {
  if (auto* shown = dynamic_cast<ShownTextBuf*>(out.rdbuf())) {
    if (!shown->write_verbatim(bytes)) out.setstate(std::ios_base::badbit);
    return;
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qh
