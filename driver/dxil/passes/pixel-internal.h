// What the pixel passes share: declining a module converted from legacy
// bytecode that the normalisation after their own changes could not read.
#pragma once

#include <string_view>

#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-views.h"

namespace orq::ddi::pixel {

/// False for a converted module whose validator version does not read: the
/// normalisation that follows a pass needs it, so such a module is declined
/// before anything is rewritten.
inline bool legacyModuleReadable(std::string_view module) {
  ValidatorVersion version;
  return !convertedFromLegacy(module) || readValidatorVersion(MetadataIndex(module), version);
}

}  // namespace orq::ddi::pixel
