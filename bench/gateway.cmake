# Added latency and peak memory of `orvik start` against a direct stdio
# connection (node and the npm test peers): cmake --build build --target bench_gateway
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE)
  add_custom_target(bench_gateway
    COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/gateway_latency.mjs $<TARGET_FILE:orvik>
            ${PROJECT_SOURCE_DIR}/tests/peers 4000 20000 $<TARGET_FILE:bench_mcp_server>
    DEPENDS orvik bench_mcp_server
    USES_TERMINAL
    COMMENT "Gateway latency benchmark")
endif()
