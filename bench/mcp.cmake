# tools/call round trips: our client and the SDK client against our server.
add_executable(bench_mcp_server ${CMAKE_CURRENT_SOURCE_DIR}/mcp_server.cpp)
target_include_directories(bench_mcp_server PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(bench_mcp_server PRIVATE ${ORVIK_WARNINGS})
target_link_libraries(bench_mcp_server PRIVATE orvik::mcp)

orvik_bench(mcp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mcp.cpp DEPS orvik::mcp)
target_compile_definitions(bench_mcp PRIVATE
  ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  ORVIK_BENCH_SERVER="$<TARGET_FILE:bench_mcp_server>")
add_dependencies(bench_mcp bench_mcp_server)
