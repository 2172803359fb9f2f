# Soft-float emission: time and allocations per template and per line.
orq_add_bench(softfloat SOURCES ${CMAKE_CURRENT_LIST_DIR}/softfloat.cpp LIBS orq_dxil_passes)
