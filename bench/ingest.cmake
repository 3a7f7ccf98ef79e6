# The ingest command as whole processes (velun-zuk and velun-test-server)
# against DuckDB on the same files; the same command in process beside the
# decode alone.
add_executable(ingest_bench ${CMAKE_CURRENT_LIST_DIR}/ingest_bench.cpp)
target_link_libraries(ingest_bench PRIVATE velun_ingest testserver benchmark::benchmark)
target_compile_definitions(ingest_bench PRIVATE
  VELUN_ZUK="$<TARGET_FILE:velun-zuk>"
  VELUN_TEST_SERVER="$<TARGET_FILE:velun-test-server>"
  VELUN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VELUN_TOOLS_DIR="${VELUN_TOOLS_DIR}")
add_dependencies(ingest_bench velun-zuk velun-test-server)
