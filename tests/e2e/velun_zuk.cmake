# velun-zuk run as a process against velun-test-server, also a process.
add_library(e2e_testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fixture.cpp)
target_include_directories(e2e_testing PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(e2e_testing PUBLIC testserver base_testing nlohmann_json::nlohmann_json GTest::gtest)
target_compile_definitions(e2e_testing PUBLIC
  VELUN_ZUK="$<TARGET_FILE:velun-zuk>"
  VELUN_TEST_SERVER="$<TARGET_FILE:velun-test-server>")
add_dependencies(e2e_testing velun-zuk velun-test-server)

velun_test(NAME e2e_velun_zuk_test LABEL e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/velun_zuk_cli_test.cpp ${CMAKE_CURRENT_LIST_DIR}/velun_zuk_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velun_zuk_serve_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velun_zuk_ingest_query_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velun_zuk_storage_refusal_test.cpp
  LIBS e2e_testing testserver_testing otlp_proto)
