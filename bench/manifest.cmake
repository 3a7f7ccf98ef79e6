# Manifest and manifest list writing, as every append does it.
add_executable(manifest_bench ${CMAKE_CURRENT_LIST_DIR}/manifest_bench.cpp)
target_link_libraries(manifest_bench PRIVATE iceberg base benchmark::benchmark)
