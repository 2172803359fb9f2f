// The type of a function as its define or declare line gives it, so that a
// pass about to declare a function can tell whether the module's own
// declaration of that name is the one its calls need.
#pragma once

#include <string>
#include <string_view>

namespace orq::ddi {

/// The return type and parameter types of a "define ..." or "declare ..."
/// line (its code, comment removed), as "ret(type, type)": linkage,
/// attributes, parameter names and attribute groups left out. Empty when
/// the line does not read as one.
std::string functionType(std::string_view code);

/// How a module's text stands to a declaration a pass would add.
enum class DeclarationState {
  absent,      // no line defines or declares the function
  same,        // one does, with the declaration's return and parameter types
  conflicting  // one does with other types, or the declaration does not read
};
/// The state of `declaration` ("declare float @dx.op.unary.f32(i32, float)")
/// in the module text: the first line that defines or declares its function
/// decides. One scan of the text.
DeclarationState declarationState(std::string_view module, std::string_view declaration);

}  // namespace orq::ddi
