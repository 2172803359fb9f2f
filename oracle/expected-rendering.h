// What the module-text model must give back for a text, written from the
// rules of the text (not from the model's code), for tests and tools that
// check the model against real modules.
#pragma once

#include <string>
#include <string_view>

namespace orq::oracle {

/// The text as the module model renders it: every line ended by one line
/// feed, including the last, with one carriage return dropped from the end of
/// each line that has one; an empty text stays empty.
std::string expectedRendering(std::string_view text);

}  // namespace orq::oracle
