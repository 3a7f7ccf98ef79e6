# The command-line front end and the velun-zuk program.
target_sources(velun_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_targets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_serve.cpp)
target_link_libraries(velun_app PUBLIC client sink PRIVATE CLI11::CLI11)

add_executable(velun-zuk ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(velun-zuk PRIVATE velun_app)

velun_test(NAME cli_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_targets_test.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
  LIBS velun_app base_testing)
