orvik_bench(storage_stats SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_storage_stats.cpp DEPS orvik::storage_sqlite)
