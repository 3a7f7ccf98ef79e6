# Provisioning of an agent's namespace and tables, and the tables of the
# create command.
target_sources(velun_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zuk_provision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zuk_create.cpp)

velun_test(NAME zuk_provision_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zuk_provision_test.cpp
  LIBS velun_app testserver base_testing)

velun_test(NAME zuk_create_test LABEL src
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zuk_create_test.cpp
  LIBS velun_app testserver base_testing)
