# The variant builder on a 1 MB module through the stand-in compiler: a cold
# build split into its shares beside one LLVM 14 parse, a warm hit beside
# hashing its key, and a mip-metadata build beside one parse of its module
# (scripts/bench builder).
orq_add_bench(builder SOURCES ${CMAKE_CURRENT_LIST_DIR}/builder.cpp ${CMAKE_CURRENT_LIST_DIR}/dxil-modules.cpp
              LIBS orq_shader orq_sim_dxcompiler orq_oracle)
