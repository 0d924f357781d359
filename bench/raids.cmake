# Creating RAID units at N = 10 and N = 200 units in the set: bench/bench_raids
add_executable(bench_raids ${CMAKE_CURRENT_LIST_DIR}/bench_raids.cc)
target_link_libraries(bench_raids PRIVATE mdcore mddrv disksim_admin mdsim_noderoot)
