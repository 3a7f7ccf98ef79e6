add_executable(parquet_read_bench ${CMAKE_CURRENT_SOURCE_DIR}/parquet_read_bench.cpp)
target_link_libraries(parquet_read_bench PRIVATE parquet fmt::fmt)
