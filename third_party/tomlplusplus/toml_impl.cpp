// The one translation unit that compiles toml++ itself.
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
