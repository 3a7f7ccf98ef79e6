# OTLP protobuf bodies of each signal, as arbitrary bytes.
foreach(signal IN ITEMS traces logs metrics)
  velun_fuzzer(NAME decode_protobuf_${signal}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_protobuf_fuzz.cpp
    LIBS velun_decode)
  if(TARGET decode_protobuf_${signal}_fuzz)
    target_compile_definitions(decode_protobuf_${signal}_fuzz PRIVATE VELUN_FUZZ_SIGNAL=${signal})
  endif()
endforeach()
