# The sink's exporter into an agent's warehouse tables.
target_sources(velun_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sink.cpp)
target_link_libraries(velun_app PUBLIC sink)

velun_test(NAME sink_exporter_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sink_test.cpp
  LIBS velun_app testserver base_testing)
