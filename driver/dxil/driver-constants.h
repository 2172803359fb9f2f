// The small constant buffers the driver fills for a pass, at register 0 of
// a reserved register space: the record a pass adds for one, and the code
// that creates its handle and loads a row of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/dxil/module-views.h"

namespace orq::ddi {

class ModuleEdits;

/// One driver constant buffer: its resource name, its register space and
/// its size in 32-bit words.
struct DriverConstants {
  std::string_view name;
  int32_t space = 0;
  uint32_t dwords = 0;
};

/// What a pass inserts to read the buffer: the instructions that create the
/// handle "%" + prefix + "handle" and load the row into `data`
/// ("%" + prefix + "data", a %dx.types.CBufRet.i32).
struct DriverConstantLoad {
  std::string code;
  std::string data;
};

/// Adds the buffer as a CBV of the module's single entry (its type
/// "%struct." + prefix + "Constants", the record after the largest CBV id),
/// the types and declarations its load needs, and gives the code that loads
/// `row`. `entry`'s resource item may be replaced by a new resource tuple;
/// the caller stores the entry. False when the resources do not read, the
/// entry names other resources, a CBV already sits in the space, no id or
/// node number is left, or the size is 0 or past 2^32 bytes; what was
/// written by then is the caller's to drop.
bool addDriverConstants(ModuleEdits& edits, const MetadataIndex& metadata, EntryPoint& entry,
                        const ShaderModel& model, std::string_view prefix, const DriverConstants& buffer,
                        uint32_t row, DriverConstantLoad& load);

}  // namespace orq::ddi
