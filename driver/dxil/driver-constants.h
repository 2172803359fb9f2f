// The constant buffers a pass adds for the driver to fill, at register 0 of
// a reserved register space: the buffer's record among the module's
// constant buffers, its types and functions, and the code that loads a row
// of it.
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

/// The code that reads a driver constant buffer, for the pass to place in
/// its entry before the first use.
struct DriverConstantLoad {
  /// The instruction lines, each ending with a line feed.
  std::string code;
  /// The loaded row, a %dx.types.CBufRet.i32 value ("%" + prefix + "data").
  std::string data;
  /// The buffer's handle ("%" + prefix + "handle"), for loads of more rows.
  std::string handle;
};

/// Adds the buffer as a constant buffer of the module, at the ID after the
/// largest one (0 when there is none, given in `id`), creating its list, the
/// resource tuple and "!dx.resources" when missing; `entryResources`, the
/// entry's resource item, must name the module's resource tuple ("null"
/// when there is none) and is replaced by it when created, for the caller to
/// store. The record's type is "%struct." + prefix + "Constants". Only
/// metadata changes. False when the entry names other resources, a constant
/// buffer already sits in the space, or no ID or node number is left; what
/// was written by then is the caller's to drop.
bool addDriverConstants(ModuleEdits& edits, const ModuleResources& resources, std::string& entryResources,
                        std::string_view prefix, const DriverConstants& buffer, uint32_t& id);

/// Defines the buffer's type and the handle and row types, declares the
/// handle and load functions (handles from bindings for shader model 6.6
/// and later, `shaderModelMinor`), and writes into `load` the code that
/// creates the handle of the buffer added at `id` and loads `row`. False
/// when the module declares one of the functions with another signature.
bool loadDriverConstants(ModuleEdits& edits, std::string_view prefix, const DriverConstants& buffer,
                         uint32_t id, uint32_t shaderModelMinor, uint32_t row, DriverConstantLoad& load);

}  // namespace orq::ddi
