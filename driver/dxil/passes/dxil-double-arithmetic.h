// The double-arithmetic pass: every double of a DXIL module becomes the i64
// of its binary64 bit pattern, and every operation on doubles integer code
// that computes the exactly rounded result.
#pragma once

#include <string>
#include <string_view>

#include "driver/dxil/module-text.h"

namespace orq::ddi {

/// Rewrites the module so that no double remains. True with the whole new
/// module in out; false, out empty, when the module uses no double or holds
/// a double operation the pass does not know (the module is then declined
/// as a whole, never half rewritten).
bool legalizeDoubleArithmeticModule(std::string_view module, std::string& out);

/// The i64 form of one double operand: a value name or undef unchanged, a
/// hexadecimal or decimal literal as the unsigned decimal of its pattern.
bool convertDoubleOperand(std::string_view text, std::string& out);
/// The line with every standalone "double" type word made "i64" and the
/// literals after them converted; false when none was or a literal fails.
bool convertDoubleTypes(std::string_view code, std::string& out);
/// In !dx.typeAnnotations, component type F64 (10) becomes U64 (7). True
/// when the module has none; false for annotations that do not read.
bool projectDoubleTypeAnnotations(ModuleText& text);

}  // namespace orq::ddi
