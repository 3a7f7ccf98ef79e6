# The fault matrix: what the tables hold after injected faults, kills and
# concurrent runs, read back from storage and counted with DuckDB.
add_library(e2e_warehouse_check STATIC ${CMAKE_CURRENT_LIST_DIR}/warehouse_check.cpp)
target_link_libraries(e2e_warehouse_check PUBLIC e2e_testing velun_ingest iceberg)
target_compile_definitions(e2e_warehouse_check PRIVATE
  VELUN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VELUN_TOOLS_DIR="${VELUN_TOOLS_DIR}")

velun_test(NAME e2e_fault_matrix_ingest_test LABEL e2e TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_matrix_ingest_test.cpp
  LIBS e2e_warehouse_check)
