// The module passes of passes.def as a table: a name, the settings a run may
// give, and one entry shape for all of them, for the tools and tests that run
// passes by name. The variant builder calls the pass entries themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orq::ddi {

/// The settings one pass run is given: the pass's listed defaults, some of
/// them replaced by KEY=VALUE arguments.
class PassArguments {
 public:
  /// Starts from the defaults as passes.def lists them ("stage=0 sparse=0").
  explicit PassArguments(std::string_view defaults);

  /// Gives KEY the value; false (nothing changed) when the pass has no KEY.
  bool set(std::string_view key, std::string_view value);
  /// Whether the pass has the setting.
  bool has(std::string_view key) const;

  /// The setting as written ("" for a key the pass does not have).
  std::string_view text(std::string_view key) const;
  /// The setting as an unsigned decimal that fits 32 bits.
  bool number(std::string_view key, std::uint32_t& value) const;
  /// The setting as a flag: "1" or "true", "0" or "false".
  bool flag(std::string_view key, bool& value) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

/// How one run of a listed pass ended.
enum class PassOutcome {
  applied,      // the output holds the rewritten module
  declined,     // the pass does not apply; why says so
  badArguments  // a setting does not read; why says which
};

/// The one entry shape of the list: the module text, the settings, the
/// output (cleared on entry) and, unless the pass applied, the reason.
using PassAdapter = PassOutcome (*)(std::string_view module, const PassArguments& arguments, std::string& out,
                                    std::string& why);

/// What a pass does to what a shader writes (its outputs, buffers and
/// discards for the same inputs).
enum class PassWrites {
  kept,    // the same as before the pass
  changed  // otherwise, by design (a biased depth, pruned outputs, ...)
};

/// One row of passes.def.
struct ListedPass {
  std::string_view name;
  PassAdapter run;
  std::string_view parameters;
  PassWrites writes;
};

/// Every listed pass, in the list's order.
std::span<const ListedPass> listedPasses();
/// The listed pass of that name, or nullptr.
const ListedPass* findListedPass(std::string_view name);

}  // namespace orq::ddi
