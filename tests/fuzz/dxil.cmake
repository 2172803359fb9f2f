# Parsers of application shader text: metadata tuples, dx.op call lines and
# whole modules with the queries that read them.
foreach(target tuple raw-call module-text)
  orq_add_fuzzer(dxil-${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dxil-${target}-fuzz.cpp
                 LIBS orq_dxil_passes)
endforeach()
# Mutated corpus modules through every listed pass.
orq_add_fuzzer(dxil-passes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dxil-passes-fuzz.cpp LIBS orq_dxil_passes orq_oracle)
# The mip-metadata pass's scan, walk and assembly on arbitrary text.
orq_add_fuzzer(dxil-mip-metadata SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dxil-mip-metadata-fuzz.cpp LIBS orq_dxil_passes)
