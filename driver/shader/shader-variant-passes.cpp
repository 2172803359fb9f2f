// The module passes of this build, by entry. A pass joins the variant builder
// by naming its entry here; until then its slot stays null and the kinds that
// need it are not producible.
#include "driver/shader/shader-variant-passes.h"

namespace orq::ddi {

VariantPasses const& builtVariantPasses() {
  static constexpr VariantPasses passes{};
  return passes;
}

}  // namespace orq::ddi
