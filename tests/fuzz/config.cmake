# The configuration loader: user and project config.toml, as read from disk.
add_executable(config_fuzz ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp)
target_link_libraries(config_fuzz PRIVATE quillhart_core)
target_link_options(config_fuzz PRIVATE -fsanitize=fuzzer)
