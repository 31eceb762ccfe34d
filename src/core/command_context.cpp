#include "core/command_context.h"

#include <unistd.h>

#include <iostream>
#include <ostream>
#include <utility>

#include "base/never_destroyed.h"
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

// The process's output streams. Made once and never destroyed: a thread
// may still write through them while the program ends. std::cout and
// std::cerr point at them from the moment they are made, so the standard
// library's own flush of std::cout and std::cerr at the program's end sends
// what is still buffered (a character cut off included) through them.
struct ProcessStreamBuffers {
  FdStreamBuf out_fd{STDOUT_FILENO};
  FdStreamBuf err_fd{STDERR_FILENO, 0};
  ShownTextBuf out_buf{out_fd};
  ShownTextBuf err_buf{err_fd};
  std::ostream out{&out_buf};
  std::ostream err{&err_buf};

  ProcessStreamBuffers() {
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(&out_buf);
    std::cerr.rdbuf(&err_buf);
  }
  ProcessStreamBuffers(const ProcessStreamBuffers&) = delete;
  ProcessStreamBuffers& operator=(const ProcessStreamBuffers&) = delete;
};

}  // namespace

ProcessStreams process_output_streams() {
  static NeverDestroyed<ProcessStreamBuffers> streams;
  return ProcessStreams{streams->out, streams->err};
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
