# OTLP/JSON to rows and record batches (otlp), and the warehouse column model
# and agent ids (zuk).
target_sources(velun_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zuk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp_batches.cpp)
if(NOT TARGET simdjson::simdjson)
  find_package(simdjson REQUIRED GLOBAL)
endif()
target_link_libraries(velun_app PUBLIC iceberg columnar base sink fmt::fmt nlohmann_json::nlohmann_json)
target_link_libraries(velun_app PRIVATE simdjson::simdjson)

velun_test(NAME zuk_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zuk_test.cpp
  LIBS velun_app base_testing)

velun_test(NAME otlp_values_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/otlp_values_test.cpp
  LIBS velun_app base_testing)

velun_test(NAME otlp_rows_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/otlp_rows_test.cpp
  LIBS velun_app base_testing)

velun_test(NAME otlp_batches_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/otlp_batches_test.cpp
  LIBS velun_app base_testing)
