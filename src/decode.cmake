# OTLP payloads, JSON or protobuf, as the OTLP/JSON value the routing reads.
target_sources(velun_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp_protobuf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp_protobuf_wire.cpp)
target_link_libraries(velun_app PUBLIC otlp_proto sink base fmt::fmt nlohmann_json::nlohmann_json)
if(NOT TARGET simdjson::simdjson)
  find_package(simdjson REQUIRED GLOBAL)
endif()
target_link_libraries(velun_app PRIVATE simdjson::simdjson)

velun_test(NAME decode_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp
  LIBS velun_app base_testing)

velun_test(NAME decode_rows_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_rows_test.cpp
  LIBS velun_app base_testing)

velun_test(NAME otlp_protobuf_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/otlp_protobuf_test.cpp
  LIBS velun_app base_testing)
