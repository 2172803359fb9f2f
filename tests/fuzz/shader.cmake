# Parsers of outside shader bytes: application code through ingress and the
# container readers, persistent-cache records returned by the runtime, the
# part and root-signature readers of the variant requests, stream-output
# declarations carried through a generated stage, and the upstream and pixel
# containers the generated geometry stage is written from.
foreach(target ingress runtime-cache queries stream-capture geometry-stream)
  orq_add_fuzzer(shader-${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shader-${target}-fuzz.cpp
                 LIBS orq_shader)
endforeach()
