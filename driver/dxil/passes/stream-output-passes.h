// The two passes of the driver's stream-output emulation: a geometry shader
// that marks every vertex it emits, so that the captured records can be told
// from unwritten ones, and a vertex shader whose instance id starts at an
// offset the driver supplies, so that an instanced draw can be replayed in
// pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orq::ddi {

/// Adds the one-dword output "ORQ_STREAM_VALID" (lengthened with "X" while
/// the module holds the name) on the first signature row no output uses,
/// and stores 1 to it before every emit of a geometry shader that emits one
/// primitive on stream 0 per invocation. `row` gets that row. False, with
/// `out` empty and `row` 0, for any other shader or when no row below 32 is
/// free or nothing is emitted.
bool markStreamOutputModule(std::string_view module, std::string& out, std::uint32_t& row);

/// Adds the dword of the driver constant buffer "ORQ_StreamOutputInstance"
/// (register space -10) to every instance id a vertex shader's entry
/// function reads. True with `out` empty when the shader reads no instance
/// id; false for another stage, unreadable metadata, a read outside the
/// entry or a constant buffer already in that space.
bool projectStreamOutputInstanceModule(std::string_view module, std::string& out);

}  // namespace orq::ddi
