orvik_bench(storage SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_storage.cpp DEPS orvik::storage_sqlite)
