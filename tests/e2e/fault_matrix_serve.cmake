# The fault matrix of serve: velun-zuk serve and velun-test-server as
# processes, an emitter posting to the sink, faults injected underneath.
pkg_check_modules(E2E_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
velun_test(NAME e2e_fault_matrix_serve_test LABEL e2e TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_matrix_serve_test.cpp
  LIBS e2e_warehouse_check otlp_proto PkgConfig::E2E_HTTPLIB)
target_compile_definitions(e2e_fault_matrix_serve_test PRIVATE
  VELUN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VELUN_TOOLS_DIR="${VELUN_TOOLS_DIR}")
