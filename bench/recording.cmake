# Command recording and submission through the DDI entries (scripts/bench recording).
orq_add_bench(recording SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording.cpp
              LIBS orq_sim_kernel orq_sim_host orq_ddi orq_sim_runtime)
