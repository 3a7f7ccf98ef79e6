# The ingest command over OTLP/JSON files, and table queries.
target_sources(velun_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ingest_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ingest_query.cpp)

foreach(name ingest_command_test ingest_query_test)
  velun_test(NAME ${name} LABEL src
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
    LIBS velun_app testserver base_testing)
endforeach()
