# Creating the 1st, 100th and 1,000th soft partition on one component, and
# the recovery of 1,000 from their watermarks: bench/bench_softparts
add_executable(bench_softparts ${CMAKE_CURRENT_LIST_DIR}/bench_softparts.cc)
target_link_libraries(bench_softparts PRIVATE mdcore mddrv disksim_admin mdsim_noderoot)
