# The sink's HTTP request reader: heads, bodies (length-framed and chunked),
# gzip, over arbitrary bytes from a connection.
velun_fuzzer(NAME sink_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sink_request_fuzz.cpp
  LIBS sink)
