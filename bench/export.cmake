# Streamed trace downloads from a large store; a plain program (it drives curl).
add_executable(bench_export ${CMAKE_CURRENT_SOURCE_DIR}/bench_export.cpp)
target_include_directories(bench_export PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(bench_export PRIVATE ${ORVIK_WARNINGS})
target_link_libraries(bench_export PRIVATE orvik::dashboard orvik::storage_sqlite SQLite::SQLite3 Threads::Threads)
