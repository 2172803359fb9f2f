// The stand-in's HLSL path: it cannot generate real DXIL, so it checks the
// text with glslang's HLSL front end and returns a container whose
// signatures are those of the entry point's parameters and semantics.
#pragma once

#include "sim/dxcompiler/dxil-backend.h"

#include <string>
#include <string_view>
#include <vector>

namespace orq::sim::dxc {

/// Compiles HLSL text with the compiler's arguments ("-T", "-E", "-O0" to
/// "-O3", "-enable-16bit-types", "-pack-optimized", "-Vd"). A text glslang
/// refuses, an unknown argument, a missing or malformed profile or entry, or
/// a signature the stand-in cannot lay out gives a failing status.
/// `checked`, when given, receives the text glslang checked (the source
/// behind the stand-in's spellings of the types glslang lacks), left as it
/// was when the arguments are refused.
Outcome compileHlsl(std::string_view source, const std::vector<std::string>& args,
                    std::string* checked = nullptr);

}  // namespace orq::sim::dxc
