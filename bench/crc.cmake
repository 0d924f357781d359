# crcfunc against a plain byte-at-a-time table: bench/bench_crc
add_executable(bench_crc ${CMAKE_CURRENT_LIST_DIR}/bench_crc.cc)
target_link_libraries(bench_crc PRIVATE mdcore benchmark::benchmark)
