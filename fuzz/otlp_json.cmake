# OTLP/JSON routing over arbitrary bytes parsed as JSON.
velun_fuzzer(NAME otlp_json_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/otlp_json_fuzz.cpp
  LIBS velun_decode)
