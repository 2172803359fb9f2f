# Caps and format queries over arbitrary host answers and runtime records.
orq_add_fuzzer(ddi-caps SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-caps-fuzz.cpp
               LIBS orq_sim_kernel orq_sim_host orq_sim_runtime orq_ddi)
# Descriptors from another process, opened as heaps and surfaces.
orq_add_fuzzer(ddi-opened-surface SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-opened-surface-fuzz.cpp
               LIBS orq_sim_kernel orq_sim_host orq_sim_runtime orq_ddi)
# The projection of resource arguments into the host's description.
orq_add_fuzzer(ddi-resource-projection SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-resource-projection-fuzz.cpp
               LIBS orq_ddi)
# The pipeline-library blob an application hands back.
orq_add_fuzzer(ddi-pipeline-library SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-pipeline-library-fuzz.cpp LIBS orq_ddi)
# The DXVA picture parameters, slice and tile controls of a video decode.
orq_add_fuzzer(ddi-video-decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-video-decode-fuzz.cpp
               LIBS orq_sim_kernel orq_sim_host orq_sim_runtime orq_ddi)
# The runtime data of shader libraries an application gives.
orq_add_fuzzer(ddi-shader-library-metadata SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-shader-library-metadata-fuzz.cpp
               LIBS orq_ddi)
# State-object descriptions built from arbitrary subobjects; what the driver
# writes, the host decodes.
orq_add_fuzzer(ddi-state-object-description
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-state-object-description-fuzz.cpp LIBS orq_sim_host orq_ddi)
# Root signatures, input layouts and command signatures an application describes.
orq_add_fuzzer(ddi-descriptions SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-descriptions-fuzz.cpp LIBS orq_ddi)
# Host answers the driver interprets: sizes, layouts, reserved resources,
# prebuild sizes, residency and reclaim answers.
orq_add_fuzzer(ddi-host-answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-host-answers-fuzz.cpp
               LIBS orq_sim_kernel orq_sim_host orq_sim_runtime orq_ddi)
# The completion records and completion answers a host gives for its queues.
orq_add_fuzzer(ddi-completion-records SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-completion-records-fuzz.cpp
               LIBS orq_sim_kernel orq_sim_host orq_sim_runtime orq_ddi)
# The linking of a ray-tracing pipeline's shaders over libraries whose
# function tables the input writes, with the stand-in compiler beside it.
orq_add_fuzzer(ddi-ray-library-linking SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi-ray-library-linking-fuzz.cpp
               LIBS orq_ddi orq_oracle)
if(ORQ_FUZZ)
  add_dependencies(fuzz-ddi-ray-library-linking orq_sim_dxcompiler)
endif()
