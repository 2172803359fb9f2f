# The D3D12 adapter section: the simulated host and runtime, and the driver
# library to tell the loaded tables' entries apart.
target_link_libraries(orq-info PRIVATE orq_sim_host orq_sim_runtime orq_ddi)
add_dependencies(orq-info orq_umd12)
