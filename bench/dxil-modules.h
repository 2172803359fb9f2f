// Generated DXIL modules of a given size for the toolkit and pass
// benchmarks: many pixel-shader functions of intrinsic calls, arithmetic and
// comments, then declarations and metadata.
#pragma once

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

namespace orq::bench {

/// A module of about `bytes` bytes (built once per size). It is a legacy
/// module (shader model 6.0, validator 1.5, the converter's marker) with a
/// structured buffer of two elements and a dx.op declaration nothing calls,
/// so that the legacy normalisation and the declaration pruning have work
/// in it, and its entry has the pixel outputs, legacy half conversions and
/// late derivative the pixel passes rewrite; it verifies with LLVM 14.
const std::string& generatedModule(size_t bytes);

/// The module family that holds what `pass` rewrites: the name of a fixture
/// of tests/dxil/inputs/ the benchmarks grow (the tests' own fixture where
/// one serves, a bench-*.ll one shaped for growth otherwise); "" for a pass
/// the general module serves.
std::string_view featureFamily(std::string_view pass);

/// A module of about `bytes` bytes of one family (built once per size): its
/// fixture with copies of the entry function, or of the entry's body for the
/// passes that take the entry alone; it verifies with LLVM 14.
const std::string& featureModule(std::string_view family, size_t bytes);

/// The projection stage the geometry family's shader composes with
/// (bench-geometry-projection.ll): it emits each triangle of the shader's
/// strips again, from the captured rows.
const std::string& geometryProjection();

/// Parses the text with LLVM 14 (the floor the toolkit is measured against);
/// false with the diagnostic when it does not parse.
bool parseWithLlvm(const std::string& text, std::string& error);
/// The benchmark loop of that floor: parses the text each iteration and
/// counts its bytes; skips with the diagnostic when it does not parse.
void timeLlvmParse(benchmark::State& state, const std::string& text);

}  // namespace orq::bench
