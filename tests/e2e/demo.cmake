# scripts/demo against this build, so that every run of the suite proves it.
add_test(NAME demo COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/demo --prebuilt ${CMAKE_BINARY_DIR})
set_tests_properties(demo PROPERTIES LABELS e2e TIMEOUT 300)
