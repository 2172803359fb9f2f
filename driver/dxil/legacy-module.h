// Modules translated from legacy bytecode, and the clean-up of dx.op
// declarations nothing calls.
#pragma once

#include <string>
#include <string_view>

#include "driver/dxil/module-text.h"

namespace orq::ddi {

class ModuleEdits;

/// Whether the module names the translator of legacy bytecode as its
/// producer.
bool convertedFromLegacy(std::string_view module);
/// For modules converted from legacy bytecode (shader model 6.0, validator
/// 1.0 to 1.5): types resource ranges as arrays, recomputes the raw-buffer
/// and UAV shader-flag bits and drops unused dx.op declarations. False when
/// the module does not qualify or cannot be read (the model is then partly
/// modified and must be discarded).
bool normalizeLegacyModule(ModuleText& model);
/// The same as a pass over module text: declines when the module does not
/// qualify or does not read.
bool normalizeLegacyModule(std::string_view module, std::string& out);
/// When `input` came from the legacy translator, reads a pass's rendered
/// `result` again and normalizes it as such modules are; false when that
/// fails.
bool normalizeLegacyResult(std::string_view input, std::string& result);
/// The ending every pass shares: renders the edits into `out` and, when
/// `input` came from the legacy translator, normalises the result. False,
/// with `out` empty and the decline reason given, when either fails.
bool renderNormalized(const ModuleEdits& edits, std::string_view input, std::string& out);

/// The clean-ups that read the module as a pass's edits leave it.
struct ModuleCleanup {
  /// Empties the declarations of dx.op functions nothing calls any more.
  bool pruneDeclarations = false;
  /// Normalises a module of the legacy translator (normalizeLegacyModule).
  bool normalizeLegacy = false;
};
/// The ending of a pass whose clean-ups read its edited module: commits the
/// edits into `model` (the model they were made on), runs the clean-ups
/// asked for and renders the model into `out`. False, with `out` empty and
/// the failing step's decline reason given, when the edits do not apply or
/// a clean-up fails.
bool finishModule(ModuleEdits& edits, ModuleText& model, ModuleCleanup cleanup, std::string& out);
/// Empties the declaration lines of dx.op functions that no other line
/// calls. False only for a malformed declaration line.
bool removeUnusedDxilDeclarations(ModuleText& model);

}  // namespace orq::ddi
