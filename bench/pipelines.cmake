# Pipeline creation through the ladder, the patch check before draws and root
# constants (scripts/bench pipelines).
orq_add_bench(pipelines SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipelines.cpp
              LIBS orq_sim_kernel orq_sim_host orq_ddi orq_sim_runtime)
