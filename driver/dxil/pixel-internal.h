// What the pixel passes share: recognising modules converted from legacy
// bytecode, which they normalise after their own changes.
#pragma once

#include <string_view>

#include "driver/dxil/module-views.h"

namespace orq::ddi::pixel {

/// Whether the module names the converter of legacy bytecode as its producer.
inline bool convertedFromLegacy(std::string_view module) {
  return module.find("!\"dxbc2dxil ") != std::string_view::npos;
}

/// False for a converted module whose validator version does not read: the
/// normalisation that follows a pass needs it, so such a module is declined
/// before anything is rewritten.
inline bool legacyModuleReadable(std::string_view module) {
  ValidatorVersion version;
  return !convertedFromLegacy(module) || readValidatorVersion(MetadataIndex(module), version);
}

}  // namespace orq::ddi::pixel
