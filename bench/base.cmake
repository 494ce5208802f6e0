orvik_bench(json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_json.cpp DEPS orvik::json orvik::log)
