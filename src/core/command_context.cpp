#include "core/command_context.h"

#include <unistd.h>

#include <iostream>
#include <ostream>
#include <utility>

#include "core/data_home.h"
#include "core/fd_streambuf.h"
#include "core/shown_text_buf.h"

namespace qh {

namespace {

// The descriptor's buffer under a stream, through the boundary's buffer.
const FdStreamBuf* fd_buffer_of(const std::ostream& stream) {
  std::streambuf* buf = stream.rdbuf();
  if (const auto* shown = dynamic_cast<const ShownTextBuf*>(buf)) buf = &shown->sink();
  return dynamic_cast<const FdStreamBuf*>(buf);
}

Status finish_stream(std::ostream& stream, const char* name) {
  stream.flush();
  if (const auto* buf = fd_buffer_of(stream); buf != nullptr && buf->error()) {
    return AppError(*buf->error()).context(std::string("write ") + name);
  }
  if (stream.fail()) return AppError(std::string("write ") + name + ": the output was cut short");
  return ok_status();
}

// Points std::cout and std::cerr at the given buffers until it is
// destroyed. Made after the buffers, it is destroyed before them, so the
// standard streams never flush into a buffer that is gone.
class StandardStreamsPointed {
 public:
  StandardStreamsPointed(std::streambuf& out, std::streambuf& err) {
    std::cout.flush();
    std::cerr.flush();
    old_out_ = std::cout.rdbuf(&out);
    old_err_ = std::cerr.rdbuf(&err);
  }
  StandardStreamsPointed(const StandardStreamsPointed&) = delete;
  StandardStreamsPointed& operator=(const StandardStreamsPointed&) = delete;
  ~StandardStreamsPointed() {
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }

 private:
  std::streambuf* old_out_ = nullptr;
  std::streambuf* old_err_ = nullptr;
};

}  // namespace

ProcessStreams process_output_streams() {
  // The buffers are made once; the guard that points std::cout and std::cerr
  // at them is made after them, so it is destroyed first.
  static FdStreamBuf out_fd(STDOUT_FILENO);
  static FdStreamBuf err_fd(STDERR_FILENO, 0);
  static ShownTextBuf out_buf(out_fd);
  static ShownTextBuf err_buf(err_fd);
  static std::ostream out(&out_buf);
  static std::ostream err(&err_buf);
  static const StandardStreamsPointed standard_streams(out_buf, err_buf);
  return ProcessStreams{out, err};
}

CommandContext command_context_for_process(std::filesystem::path cwd) {
  const ProcessStreams streams = process_output_streams();
  return CommandContext{
      streams.out,      streams.err, std::move(cwd), quillhart_home_dir(), env_nonempty("QUILLHART_HOME").has_value(),
      read_env_var_text};
}

Status finish_command_output(CommandContext& ctx) {
  Status out = finish_stream(ctx.out, "standard output");
  Status err = finish_stream(ctx.err, "standard error");
  if (!out.ok()) return out;
  return err;
}

}  // namespace qh
