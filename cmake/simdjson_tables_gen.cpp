// A build step: writes the three constant tables that simdjson's inline
// parsing code reads (number conversion and the structural-character test) as
// C++ definitions, copied from the installed library itself. The program opens
// that library only when it first parses with it, and a table, unlike a
// function, cannot be forwarded there.
//
//   simdjson_tables_gen OUTPUT.cpp

#include <simdjson.h>

#include <cinttypes>
#include <cstdio>

namespace {

// The extents of the library's definitions: 10^0 to 10^22, and the 128-bit
// approximations of 5^q for q from -342 to 308.
constexpr size_t kPowersOfTen = 23;
constexpr size_t kPowerOfFiveWords = 2 * (308 + 342 + 1);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: simdjson_tables_gen OUTPUT.cpp\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  namespace in = simdjson::internal;
  std::fprintf(out, "// Written by simdjson_tables_gen from the installed simdjson library.\n");
  std::fprintf(out, "#include <cstdint>\n\nnamespace simdjson::internal {\n\n");
  std::fprintf(out, "extern const bool structural_or_whitespace_negated[256];\n");
  std::fprintf(out, "const bool structural_or_whitespace_negated[256] = {");
  for (size_t i = 0; i < 256; ++i) std::fprintf(out, "%s%d", i ? "," : "", in::structural_or_whitespace_negated[i] ? 1 : 0);
  std::fprintf(out, "};\n\nextern const double power_of_ten[];\nconst double power_of_ten[] = {");
  for (size_t i = 0; i < kPowersOfTen; ++i) std::fprintf(out, "%s%a", i ? "," : "", in::power_of_ten[i]);
  std::fprintf(out, "};\n\nextern const uint64_t power_of_five_128[];\nconst uint64_t power_of_five_128[] = {");
  for (size_t i = 0; i < kPowerOfFiveWords; ++i) {
    std::fprintf(out, "%s%s0x%016" PRIx64 "u", i ? "," : "", i % 4 ? "" : "\n", in::power_of_five_128[i]);
  }
  std::fprintf(out, "};\n\n}  // namespace simdjson::internal\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
