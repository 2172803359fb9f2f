# Thunk costs beside a bare ioctl and a copy (scripts/bench thunk).
orq_add_bench(thunk SOURCES ${CMAKE_CURRENT_LIST_DIR}/thunk.cpp LIBS orq_sim_kernel dxcore)
