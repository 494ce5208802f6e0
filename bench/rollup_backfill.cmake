orvik_bench(rollup_backfill SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_rollup_backfill.cpp DEPS orvik::storage_sqlite)
