# The network worker's packet path and checksum (scripts/bench netbridge).
orq_add_bench(netbridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/netbridge-packet-path.cpp LIBS orq_sim_netbridge)
