# The local test server's object reads: ranged GETs and HEADs of large objects.
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE testserver testserver_testing base fmt::fmt)
