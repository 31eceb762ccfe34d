#include "core/command_context.h"

#include <unistd.h>

#include <ostream>
#include <utility>

#include "core/data_home.h"
#include "core/fd_streambuf.h"

namespace qh {

namespace {

Status finish_stream(std::ostream& stream, const char* name) {
  stream.flush();
  if (const auto* buf = dynamic_cast<const FdStreamBuf*>(stream.rdbuf()); buf != nullptr && buf->error()) {
    return AppError(*buf->error()).context(std::string("write ") + name);
  }
  if (stream.fail()) return AppError(std::string("write ") + name + ": the output was cut short");
  return ok_status();
}

}  // namespace

CommandContext command_context_for_process(std::filesystem::path cwd) {
  // Standard output is buffered and flushed at the end of the command;
  // standard error goes out at once, so notices keep their place.
  static FdStreamBuf out_buf(STDOUT_FILENO);
  static FdStreamBuf err_buf(STDERR_FILENO, 0);
  static std::ostream out(&out_buf);
  static std::ostream err(&err_buf);
  return CommandContext{out, err, std::move(cwd), quillhart_home_dir(), env_nonempty("QUILLHART_HOME").has_value(),
                        read_env_var_text};
}

Status finish_command_output(CommandContext& ctx) {
  Status out = finish_stream(ctx.out, "standard output");
  Status err = finish_stream(ctx.err, "standard error");
  if (!out.ok()) return out;
  return err;
}

}  // namespace qh
