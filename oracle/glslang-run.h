// One run of glslangValidator over a text (the stand-in compiler's check of
// generated HLSL and the Vulkan runner's SPIR-V both come from here), and
// spirv-val over a module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::oracle {

struct GlslangRun {
  bool ran = false;                  // the program started and exited
  bool accepted = false;             // it exited with status 0
  std::string messages;              // its standard output and error
  std::vector<std::uint32_t> spirv;  // the module, when `wantSpirv` and accepted
};

/// Runs glslangValidator with `arguments` (before the source path) over
/// `source`. With `wantSpirv` the module is written to a temporary file
/// and read back; otherwise it goes to /dev/null.
GlslangRun runGlslang(std::string_view source, const std::vector<std::string>& arguments, bool wantSpirv);

/// Whether spirv-val accepts `words` for `targetEnvironment` ("vulkan1.1");
/// its messages in `messages`.
bool validateSpirv(const std::vector<std::uint32_t>& words, std::string_view targetEnvironment,
                   std::string& messages);

}  // namespace orq::oracle
