# scripts/demo against this build, so that every run of the suite proves it.
add_test(NAME demo COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/demo --prebuilt ${CMAKE_BINARY_DIR})
set_tests_properties(demo PROPERTIES LABELS e2e TIMEOUT 300)
# The same, with the secret key looked for in the arguments of every program it runs.
add_test(NAME demo_keeps_the_secret_off_command_lines
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/demo_secret_check.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(demo_keeps_the_secret_off_command_lines PROPERTIES LABELS e2e TIMEOUT 300)
