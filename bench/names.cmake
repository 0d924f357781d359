# Naming N distinct slices and N metadevices with metaname: bench/bench_names
add_executable(bench_names ${CMAKE_CURRENT_LIST_DIR}/bench_names.cc)
target_link_libraries(bench_names PRIVATE mdcore disksim_admin mdsim_noderoot benchmark::benchmark)
