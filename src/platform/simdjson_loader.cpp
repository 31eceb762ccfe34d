// simdjson is loaded the first time the program parses with it, not at
// start: Debian ships it only as a shared library, and that library brings
// the shared libstdc++ with it, whose relocation cost every command, `-V`
// included, the larger part of its start-up. The program calls four of the
// library's functions directly (everything else is inline or reached through
// the implementation object); they are defined here and forward to the
// library, opened once, on first use. Both forms of the number parser
// `from_chars` are among them: an optimised build drops the inline code that
// calls the bounded one, an unoptimised build keeps it.

#include <dlfcn.h>
#include <unistd.h>

#include <simdjson.h>

#include <cstdlib>
#include <string>

namespace qh::platform {
namespace {

struct SimdjsonEntryPoints {
  bool (*validate_utf8)(const char*, size_t) noexcept = nullptr;
  simdjson::internal::atomic_ptr<const simdjson::implementation>& (*active_implementation)() = nullptr;
  double (*from_chars)(const char*) noexcept = nullptr;
  double (*from_chars_bounded)(const char*, const char*) noexcept = nullptr;
};

// Without the library nothing that parses with it can go on; the program
// stops with the reason, as the dynamic loader would have at start.
[[noreturn]] void simdjson_load_failed(const char* what) {
  const std::string message = std::string("quillhart: cannot load ") + QUILLHART_SIMDJSON_SONAME + ": " +
                              (what ? what : "unknown error") +
                              "\nInstall the simdjson library again (Debian: the libsimdjson package).\n";
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  std::_Exit(127);
}

template <typename Fn>
Fn simdjson_symbol(void* library, const char* mangled_name) {
  void* symbol = ::dlsym(library, mangled_name);
  if (!symbol) simdjson_load_failed(::dlerror());
  return reinterpret_cast<Fn>(symbol);
}

const SimdjsonEntryPoints& simdjson_entry_points() {
  static const SimdjsonEntryPoints entry_points = [] {
    // Local binding: the library's own calls stay inside it.
    void* library = ::dlopen(QUILLHART_SIMDJSON_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) simdjson_load_failed(::dlerror());
    SimdjsonEntryPoints e;
    e.validate_utf8 = simdjson_symbol<decltype(e.validate_utf8)>(library, "_ZN8simdjson13validate_utf8EPKcm");
    e.active_implementation =
        simdjson_symbol<decltype(e.active_implementation)>(library, "_ZN8simdjson25get_active_implementationEv");
    e.from_chars = simdjson_symbol<decltype(e.from_chars)>(library, "_ZN8simdjson8internal10from_charsEPKc");
    e.from_chars_bounded =
        simdjson_symbol<decltype(e.from_chars_bounded)>(library, "_ZN8simdjson8internal10from_charsEPKcS2_");
    return e;
  }();
  return entry_points;
}

}  // namespace
}  // namespace qh::platform

namespace simdjson {

bool validate_utf8(const char* buf, size_t len) noexcept {
  return qh::platform::simdjson_entry_points().validate_utf8(buf, len);
}

internal::atomic_ptr<const implementation>& get_active_implementation() {
  return qh::platform::simdjson_entry_points().active_implementation();
}

namespace internal {
double from_chars(const char* first) noexcept { return qh::platform::simdjson_entry_points().from_chars(first); }
double from_chars(const char* first, const char* end) noexcept {
  return qh::platform::simdjson_entry_points().from_chars_bounded(first, end);
}
}  // namespace internal

}  // namespace simdjson
