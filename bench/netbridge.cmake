# The worker in this process over the in-memory vmnet peer, with a front end
# of the simulated outside world: shared by the netbridge benchmarks, tests
# and fuzz targets, so it is built in every configuration.
add_library(orq_netbridge_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/netbridge-port-harness.cpp)
target_link_libraries(orq_netbridge_harness PUBLIC orq_sim_netbridge orq_netbridge)
orq_expose(orq_netbridge_harness)
# The network worker's packet path and checksum (scripts/bench netbridge).
orq_add_bench(netbridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/netbridge-packet-path.cpp LIBS orq_netbridge_harness)
# The worker beside DPDK's vhost-user back end, both fed by one testpmd
# virtio-user front end (scripts/bench netbridge-dpdk).
orq_add_bench(netbridge-dpdk SOURCES ${CMAKE_CURRENT_LIST_DIR}/netbridge-dpdk.cpp LIBS orq_netbridge_harness)
