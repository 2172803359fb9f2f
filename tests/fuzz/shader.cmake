# Parsers of outside shader bytes: application code through ingress and the
# container readers, persistent-cache records returned by the runtime, the
# part and root-signature readers of the variant requests, stream-output
# declarations carried through a generated stage, and the upstream and pixel
# containers the generated geometry stage is written from.
foreach(target ingress runtime-cache queries stream-capture geometry-stream)
  orq_add_fuzzer(shader-${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shader-${target}-fuzz.cpp
                 LIBS orq_shader)
endforeach()
# Whole containers through the variant builder, with the stand-in compiler
# beside the program.
orq_add_fuzzer(shader-variants SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shader-variants-fuzz.cpp
               LIBS orq_shader orq_dxil_passes)
if(ORQ_FUZZ)
  add_dependencies(fuzz-shader-variants orq_sim_dxcompiler)
endif()
