orvik_bench(engine SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_engine.cpp DEPS orvik::engine orvik::storage_sqlite)
