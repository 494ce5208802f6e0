orvik_bench(tui SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_tui.cpp DEPS orvik::tui_components)
