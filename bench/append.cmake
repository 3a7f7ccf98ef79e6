# Appends of span rows to the local test server, and scans of them; collector
# ingestion of span payloads beside the raw append of the same rows.
add_executable(append_bench ${CMAKE_CURRENT_LIST_DIR}/append_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/collector_bench.cpp)
target_link_libraries(append_bench PRIVATE velun_ingest iceberg testserver base benchmark::benchmark)
