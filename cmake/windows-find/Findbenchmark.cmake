# No Google Benchmark for Windows: benchmarks are a Linux matter.
set(benchmark_FOUND FALSE)
