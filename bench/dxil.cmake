# The module-text toolkit on large modules, beside LLVM 14 parsing the same text.
orq_add_bench(dxil SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dxil-bench.cpp LIBS orq_dxil orq_llvm)
