# OTLP decoding into record batches against the bare parse of the same bytes.
if(NOT TARGET simdjson::simdjson)
  find_package(simdjson REQUIRED GLOBAL)
endif()
add_executable(decode_bench ${CMAKE_CURRENT_LIST_DIR}/decode_bench.cpp)
target_link_libraries(decode_bench PRIVATE velun_decode simdjson::simdjson benchmark::benchmark)
