# One routed tools/call through the aggregator (and the pipeline) to a stdio
# connector, against a direct call to the same kind of connector.
orvik_bench(core SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_core.cpp
  DEPS orvik::core orvik::pipeline orvik::pipeline_interceptors orvik::observability orvik::mcp orvik::log)
target_compile_definitions(bench_core PRIVATE
  ORVIK_FAKE_SERVER="$<TARGET_FILE:orvik_fake_mcp_server>")
add_dependencies(bench_core orvik_fake_mcp_server)
