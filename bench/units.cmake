# Reading and printing every stripe of a set at N = 100 and N = 1,000 units,
# and the driver stand-in's get-unit at both sizes: bench/bench_units
add_executable(bench_units ${CMAKE_CURRENT_LIST_DIR}/bench_units.cc)
target_link_libraries(bench_units PRIVATE mdcore mddrv disksim_admin mdsim_noderoot)
