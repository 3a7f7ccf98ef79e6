# The sink's receiver on loopback against a minimal static-200 server, and
# the payloads per second its exporter stores in the local test server.
add_executable(sink_bench ${CMAKE_CURRENT_LIST_DIR}/sink_bench.cpp)
target_link_libraries(sink_bench PRIVATE sink velun_sink_exporter testserver base_testing Threads::Threads)
