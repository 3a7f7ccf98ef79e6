# OTLP protobuf bodies of each signal decoded into record batches, against
# decode_payload and parse_otlp_routed of the same bytes.
foreach(signal IN ITEMS traces logs metrics)
  velun_fuzzer(NAME decode_routed_protobuf_${signal}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_routed_protobuf_fuzz.cpp
    LIBS velun_decode)
  if(TARGET decode_routed_protobuf_${signal}_fuzz)
    target_compile_definitions(decode_routed_protobuf_${signal}_fuzz PRIVATE VELUN_FUZZ_SIGNAL=${signal})
  endif()
endforeach()
