// Where things stand in a module's lines: its functions and their blocks,
// and the first global and metadata lines, before which new types and
// declarations go.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "driver/dxil/module-text.h"

namespace orq::ddi {

/// One basic block of a function body.
struct BlockRange {
  /// The label as written ("entry", "5", "\"a b\""); empty for an entry
  /// block that has no label.
  std::string_view name;
  /// The label line; for an entry block without label, the define line.
  size_t label = 0;
  /// The block's lines, [begin, end): from the line after the label up to
  /// the next label or the function's closing "}".
  size_t begin = 0;
  size_t end = 0;
};

/// One function definition: from its "define" line to its closing "}".
struct FunctionRange {
  /// The function's name as the define line writes it ("@main",
  /// "@\"\\01?main@@YAXXZ\"").
  std::string_view name;
  size_t define = 0;
  size_t close = 0;
};

/// The landmarks of a module, found in one pass over its lines.
struct ModuleLayout {
  /// The first line that declares or defines a function or global variable
  /// (its code starts with "define ", "declare " or "@"); lines.size() when
  /// there is none. New type definitions go before it.
  size_t firstGlobal = 0;
  /// The first attribute-group or metadata line ("attributes #", "!") outside
  /// function bodies; lines.size() when there is none. New declarations and
  /// helper functions go before it.
  size_t firstMetadata = 0;
  /// The function definitions in module order.
  std::vector<FunctionRange> functions;
};

/// Finds the landmarks and function definitions. False when a "define" line
/// does not open its body with "{" or has no closing "}" before the next
/// definition or the end of the module.
bool readLayout(const ModuleText& model, ModuleLayout& layout);

/// The definition of the function `name` (spelled as in its define line, with
/// "@"), or nullptr.
const FunctionRange* findFunction(const ModuleLayout& layout, std::string_view name);

/// The blocks of a function body in order. Blank and comment lines belong to
/// the block they stand in.
std::vector<BlockRange> blockRanges(const ModuleText& model, const FunctionRange& function);

/// The first line of a block where instructions other than phis may be
/// inserted: the first line past the block's phi, blank and comment lines
/// (block.end when the block holds nothing else).
size_t firstInsertionLine(const ModuleText& model, const BlockRange& block);

/// The block's terminator: its last line that holds code (block.end when it
/// has none).
size_t terminatorLine(const ModuleText& model, const BlockRange& block);

}  // namespace orq::ddi
