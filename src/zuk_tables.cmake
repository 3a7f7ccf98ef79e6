# Table creation requests and contracts, contract-checked loads, and the
# session attribute key of an agent record.
target_sources(velun_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zuk_tables.cpp)
target_link_libraries(velun_app PUBLIC iceberg columnar sink base fmt::fmt nlohmann_json::nlohmann_json)

velun_test(NAME zuk_tables_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zuk_tables_test.cpp
  LIBS velun_app base_testing)

velun_test(NAME zuk_tables_catalog_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zuk_tables_catalog_test.cpp
  LIBS velun_app testserver base_testing)
