add_executable(parquet_bench ${CMAKE_CURRENT_SOURCE_DIR}/parquet_bench.cpp)
target_link_libraries(parquet_bench PRIVATE parquet benchmark::benchmark PkgConfig::ZSTD nlohmann_json::nlohmann_json)
# DuckDB writes the same rows for the file size comparison.
target_compile_definitions(parquet_bench PRIVATE VELUN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELUN_TOOLS_DIR="${VELUN_TOOLS_DIR}")
