# The fuzzer's corpus replayed as a test: hub_fuzzer.cpp with a plain main
# instead of libFuzzer, in the ordinary build with the ordinary compiler.
add_executable(hub_fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/hub_fuzzer.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/registry_check.cpp ${PROJECT_SOURCE_DIR}/tests/support/test_socket_posix.cpp)
target_include_directories(hub_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(hub_fuzz_replay PRIVATE solvantrix_core)
target_compile_definitions(hub_fuzz_replay PRIVATE SOLVANTRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# Listens on an ephemeral loopback port, not on the hub's port.
add_test(NAME fuzz_corpus_replay COMMAND hub_fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus)
set_tests_properties(fuzz_corpus_replay PROPERTIES LABELS unit)
