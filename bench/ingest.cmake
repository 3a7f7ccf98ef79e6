# The ingest command end to end on the local test server, beside the decode alone of the same files.
add_executable(ingest_bench ${CMAKE_CURRENT_LIST_DIR}/ingest_bench.cpp)
target_link_libraries(ingest_bench PRIVATE velun_ingest testserver benchmark::benchmark)
