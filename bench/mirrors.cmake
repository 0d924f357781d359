# Creating mirrors at N = 10 and N = 200 units: bench/bench_mirrors
add_executable(bench_mirrors ${CMAKE_CURRENT_LIST_DIR}/bench_mirrors.cc)
target_link_libraries(bench_mirrors PRIVATE mdcore mddrv disksim_admin mdsim_noderoot)
