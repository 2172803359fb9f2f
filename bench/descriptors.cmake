# Descriptor writes, copies, publication and residency (scripts/bench descriptors).
orq_add_bench(descriptors SOURCES ${CMAKE_CURRENT_LIST_DIR}/descriptors.cpp
              LIBS orq_sim_kernel orq_sim_host orq_sim_runtime orq_ddi)
# The loaded-driver variant of the cache-hit write opens the shared driver.
if(TARGET bench-descriptors)
  add_dependencies(bench-descriptors orq_umd12)
endif()
