orvik_bench(rego SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_rego.cpp DEPS orvik::rego)
target_compile_definitions(bench_rego PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
