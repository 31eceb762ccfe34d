#pragma once
// The boundary where text for a person leaves the program. A command's
// standard output and standard error write through this buffer, which passes
// every byte on by the text toolkit's one control-character rule, keeping
// line feeds and tabs so that tables, help and usage keep their layout.
// Output meant for a program (a JSON document, a protocol's replies) takes
// the verbatim path instead and goes out exactly as given.

#include <iosfwd>
#include <streambuf>
#include <string>
#include <string_view>

namespace qh {

class ShownTextBuf : public std::streambuf {
 public:
  // Writes into `sink`, which must outlive this buffer.
  explicit ShownTextBuf(std::streambuf& sink) : sink_(sink) {}
  ShownTextBuf(const ShownTextBuf&) = delete;
  ShownTextBuf& operator=(const ShownTextBuf&) = delete;
  // A character still cut off goes out as the rule shows it.
  ~ShownTextBuf() override;

  std::streambuf& sink() const { return sink_; }

  // Passes `bytes` on unchanged, after the text written before them. False
  // when the sink took fewer than all of them.
  bool write_verbatim(std::string_view bytes);

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  // A character still cut off here goes out as the rule shows an invalid
  // sequence; then the sink is flushed.
  int sync() override;

 private:
  bool pass(std::string_view text);
  bool release_held();

  std::streambuf& sink_;
  // The first bytes of a character whose rest has not been written yet: the
  // rule looks at whole characters, and a writer may split one between calls.
  std::string held_;
};

// Writes `bytes` to `out` exactly as they are. On a stream whose buffer is a
// ShownTextBuf this takes its verbatim path; any other stream (a test's
// string stream, a file) gets them as an ordinary write. A failed write sets
// the stream's badbit, as an ordinary write would.
void write_verbatim(std::ostream& out, std::string_view bytes);

}  // namespace qh
