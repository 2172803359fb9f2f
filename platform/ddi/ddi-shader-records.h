// The create-shader arguments of the DDI: the shader-code pointer, the
// stage's three input/output signature arrays and a library reference, laid
// out as the runtime passes them.
#pragma once

#include <cstdint>

#include "wsl/winadapter.h"

namespace orq::ddi {

/// One register of a stage's input or output signature.
struct SignatureEntry {
  UINT systemValue;  // D3D10_SB_NAME
  UINT registerIndex;
  BYTE mask;
  BYTE stream;
  UINT registerComponentType;
  UINT minPrecision;
};
static_assert(sizeof(SignatureEntry) == 20);

/// The input, output and patch-constant signatures of a stage.
struct StageIoSignatures {
  const SignatureEntry* input;
  UINT inputCount;
  const SignatureEntry* output;
  UINT outputCount;
  const SignatureEntry* patchConstant;
  UINT patchConstantCount;
};

/// A pipeline library and the index of one of its entries.
struct LibraryReference {
  void* library;
  UINT index;
};

/// The arguments of the create-shader DDI calls. Without shader code the
/// shader is taken from the library entry.
struct CreateShaderArgs {
  const UINT* shaderCode;
  StageIoSignatures signatures;
  LibraryReference library;
};

}  // namespace orq::ddi
