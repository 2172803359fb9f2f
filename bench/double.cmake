# The double pass on double-heavy modules beside one LLVM 14 parse, and the
# emitted binary64 arithmetic under the JIT beside the machine's operations
# and compiler-rt's soft-float builtins (clang 14's builtins library, when
# this machine has it).
orq_add_bench(double SOURCES ${CMAKE_CURRENT_LIST_DIR}/double.cpp ${CMAKE_CURRENT_LIST_DIR}/dxil-modules.cpp
              LIBS orq_dxil_passes orq_oracle)
if(TARGET bench-double)
  file(GLOB orq_builtins /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.builtins-${CMAKE_SYSTEM_PROCESSOR}.a)
  if(orq_builtins)
    list(GET orq_builtins 0 orq_builtins)
    target_link_libraries(bench-double PRIVATE ${orq_builtins})
    target_compile_definitions(bench-double PRIVATE ORQ_COMPILER_RT=1)
  endif()
endif()
