# Adding 1, 8 and 32 drives to a set of three hosts with dgadm, and taking a
# set with 32 drives and their units, on a simulated cluster: bench/bench_setops
add_executable(bench_setops ${CMAKE_CURRENT_LIST_DIR}/bench_setops.cc)
target_link_libraries(bench_setops PRIVATE mdsim_cluster)
target_compile_definitions(bench_setops PRIVATE MD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                DISKSIM_BIN="$<TARGET_FILE:disksim_cmd>"
                                                UNITCFG_BIN="$<TARGET_FILE:unitcfg>")
add_dependencies(bench_setops dgadm unitcfg rpc.dgd ownerd rpc.mediatord mdlocaldb disksim_cmd simcluster svcsup)
