# The module-text toolkit on large modules, beside LLVM 14 parsing the same text.
orq_add_bench(dxil SOURCES ${CMAKE_CURRENT_LIST_DIR}/dxil-bench.cpp ${CMAKE_CURRENT_LIST_DIR}/dxil-modules.cpp
              LIBS orq_dxil_passes orq_oracle)
# Every listed pass and the edit commit on 1 MB and 20 MB modules, beside one
# LLVM 14 parse of the same text.
orq_add_bench(dxil-passes SOURCES ${CMAKE_CURRENT_LIST_DIR}/dxil-passes.cpp ${CMAKE_CURRENT_LIST_DIR}/dxil-modules.cpp
              LIBS orq_dxil_passes orq_oracle)
