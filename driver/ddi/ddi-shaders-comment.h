// Shader comments: the disassembly of a pipeline's shaders as one XML text.
#pragma once

#include <string>

namespace orq::ddi {

/// Appends disassembly to a comment's CDATA section: characters XML cannot
/// hold become U+FFFD, and a "]]>" closes the section and reopens it around
/// its ">".
void appendCommentText(std::wstring& out, const std::wstring& text);

}  // namespace orq::ddi
