# The framework on the cluster engine: a property set acknowledged on 3 and
# on 8 nodes, and a stopped node seen down: bench/bench_engine
add_executable(bench_engine ${CMAKE_CURRENT_LIST_DIR}/bench_engine.cc)
target_link_libraries(bench_engine PRIVATE mdsim_cluster kxsim)
target_compile_definitions(bench_engine PRIVATE KXADM_BIN="$<TARGET_FILE:kxadm>")
add_dependencies(bench_engine kxadm kxcpgd simcluster svcsup)
