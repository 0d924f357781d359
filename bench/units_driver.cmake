# The driver stand-in's get-unit among 100 and 1,000 units: bench/bench_units_driver
add_executable(bench_units_driver ${CMAKE_CURRENT_LIST_DIR}/bench_units_driver.cc)
target_link_libraries(bench_units_driver PRIVATE mddrv disksim_admin mdsim_noderoot benchmark::benchmark)
