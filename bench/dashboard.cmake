# The dashboard under wrk load; a plain program (it drives wrk itself).
add_executable(bench_dashboard_load ${CMAKE_CURRENT_SOURCE_DIR}/bench_dashboard_load.cpp)
target_include_directories(bench_dashboard_load PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(bench_dashboard_load PRIVATE ${ORVIK_WARNINGS})
target_link_libraries(bench_dashboard_load PRIVATE orvik::dashboard orvik::storage_sqlite orvik::observability
                      PkgConfig::HTTPLIB Threads::Threads)
