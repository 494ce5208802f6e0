orvik_bench(pipeline SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_pipeline.cpp
  DEPS orvik::pipeline orvik::pipeline_interceptors orvik::logging orvik::observability orvik::storage_sqlite)
