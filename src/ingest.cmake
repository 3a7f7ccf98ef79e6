# Warehouse ingestion: the catalog connection, ingest ids, commit tokens, the
# idempotent append, collector ingestion and quarantine.
target_sources(velun_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ingest_ids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ingest_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ingest_append.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ingest_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ingest_quarantine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ingest_replay.cpp)
target_link_libraries(velun_app PUBLIC client iceberg)

velun_test(NAME ingest_ids_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_ids_test.cpp
  LIBS velun_app base_testing)

velun_test(NAME ingest_catalog_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_catalog_test.cpp
  LIBS velun_app testserver base_testing)

foreach(name ingest_append_test ingest_collector_test ingest_quarantine_test ingest_replay_test)
  velun_test(NAME ${name} LABEL src
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
    LIBS velun_app testserver base_testing)
endforeach()

# Several of these run at once in the exactly-once test.
add_executable(append_contender ${CMAKE_CURRENT_LIST_DIR}/testing/append_contender.cpp)
target_link_libraries(append_contender PRIVATE velun_app)
velun_test(NAME ingest_contention_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_contention_test.cpp
  LIBS velun_app testserver base_testing)
target_compile_definitions(ingest_contention_test PRIVATE
  VELUN_APPEND_CONTENDER="$<TARGET_FILE:append_contender>")
add_dependencies(ingest_contention_test append_contender)
