// Changes to a module collected while a pass decides and rewrites, then
// applied at once: a pass that declines or fails drops its edits and leaves
// the module as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "driver/dxil/module-text.h"

namespace orq::ddi {

/// The pending changes to one ModuleText. Every line number names a line of
/// the model as it stood when the edits began, so collecting edits never
/// shifts a number. A text given to an edit stands for one or more lines,
/// split at its line feeds (a final line feed ends the last line and adds
/// none; one carriage return before a line feed is dropped); the empty text
/// is one empty line.
///
/// At one line the result holds, in order: new type definitions and
/// globals (at the first global line), new declarations and helper functions (at the first
/// metadata line), the texts inserted before the line, the line or its
/// replacement, and the texts inserted after it. New metadata nodes follow
/// the last line. The model must not change while edits are collected.
class ModuleEdits {
 public:
  explicit ModuleEdits(ModuleText& model);

  // Lines.
  /// Inserts text before the line; line == lines.size() appends at the end.
  void insertBefore(size_t line, std::string text);
  /// Inserts text after the line.
  void insertAfter(size_t line, std::string text);
  /// Puts text in the line's place. A line is replaced or removed once.
  void replace(size_t line, std::string text);
  /// Puts a text in the line's place that is written only with the module:
  /// write(out) appends `size` bytes of text without carriage returns to
  /// out. Long replacements so go straight into the rendered module instead
  /// of being built first and copied there.
  using TextWriter = std::function<void(std::string& out)>;
  void replaceWritten(size_t line, size_t size, TextWriter write);
  /// Drops the line.
  void remove(size_t line);

  // Metadata.
  /// The tuple of the metadata line `name` as the edits leave it.
  bool get(std::string_view name, std::vector<std::string>& elements) const;
  /// Whether the module or these edits define the metadata name.
  bool has(std::string_view name) const;
  /// Writes `name = !{elements}`: in the place of the line that defines the
  /// name, else as a new node after the last line. A later set of the same
  /// name wins.
  void set(const std::string& name, const std::vector<std::string>& elements);
  /// A new numbered node: returns "!N" for a number that neither the module
  /// nor these edits use yet, or "" (nothing written) when the numbers are
  /// exhausted: a module holds node numbers up to 4294967294, and numbers
  /// are never reused.
  std::string add(const std::vector<std::string>& elements);
  /// As set, for a node that must stay distinct: writes
  /// `name = distinct !{elements}`. get() then refuses the name, as
  /// ModuleText::get refuses a distinct node.
  void setDistinct(const std::string& name, const std::vector<std::string>& elements);

  // Declarations. Each takes the name with its sigil as LLVM reads it
  // ("@dx.op.unary.f32", "%dx.types.Handle"; quoted spellings compare by
  // what they decode to) and adds the text once, only when neither the module
  // nor these edits define or declare the name. They return whether they
  // added it. A module that already has the function with other return or
  // parameter types (or the name as a global or type) makes the edits
  // invalid: calls written for the asked type would not verify.
  /// A function declaration line, "declare float @dx.op.unary.f32(i32, float)".
  bool declare(std::string_view function, std::string declaration);
  /// The declaration "declare type function(parameters)":
  /// declare("float", "@dx.op.unary.f32", {"i32", "float"}).
  bool declare(std::string_view type, std::string_view function,
               std::initializer_list<std::string_view> parameters);
  /// A helper function's whole definition, "define internal ... }".
  bool defineFunction(std::string_view function, std::string definition);
  /// A named type: "name = type body".
  bool defineType(std::string_view type, std::string_view body);
  /// A global variable's whole line, "@name = external constant T, align 4",
  /// written after the new types.
  bool defineGlobal(std::string_view global, std::string definition);

  /// True when nothing was asked.
  bool empty() const;
  /// False when an edit named a line outside the model or a line was
  /// replaced or removed twice; commit() and render() then refuse.
  bool valid() const { return valid_; }

  /// Applies the edits to the model: its lines become the edited lines (each
  /// holding one line of text), its index follows them, and nextId stays
  /// past every number used. The edits are used up. False, with the model
  /// untouched, when the edits are not valid().
  bool commit();
  /// Writes the edited module, every line followed by "\n", into out (which
  /// is cleared first): the text commit() and render() would give. False,
  /// with out empty, when the edits are not valid().
  bool render(std::string& out) const;

 private:
  enum class Place : std::uint8_t {
    before,
    replace,
    after
  };
  struct LineEdit {
    size_t line;
    Place place;
    bool removed;
    std::string text;
    TextWriter writer;  // set when the text is written with the module
    size_t writtenSize = 0;
  };
  // Where a pending metadata line is kept: in appended_ (a new name) or as
  // the replacement edit of the line that defines the name.
  struct Pending {
    bool appended;
    size_t slot;
  };
  // Hands the visitor the edited module line by line: visitor.old(n) for a
  // line of the model kept as it is, visitor.text(line) for a new one.
  template <typename Visitor>
  void walk(Visitor& visitor) const;
  // The edits' indices sorted by line and place, ties in the order added.
  std::vector<size_t> editOrder() const;
  void noteSymbols() const;
  bool claim(std::string_view name);
  void addLineEdit(size_t line, Place place, bool removed, std::string text);
  bool commitInPlace();
  void commitByRebuilding();
  // Indexes a definition the edits wrote unless an earlier line defines the
  // name, and keeps nextId_ past its number.
  void indexDefinition(std::string_view name, size_t line);

  ModuleText& model_;
  std::vector<LineEdit> edits_;
  std::vector<bool> replaced_;  // [line]: replaced or removed (empty until the first)
  bool inOrder_ = true;         // edits_ sorted by line and place as added
  std::map<std::string, Pending, std::less<>> metadata_;
  std::vector<std::string> appended_;      // new metadata lines, in order
  std::vector<std::string> types_;         // new type definition and global lines
  std::vector<std::string> declarations_;  // new declarations and helpers
  // Decoded names the module defines, with the line of a function's define
  // or declare (kNone for other names).
  mutable std::unordered_map<std::string, size_t> symbols_;
  mutable bool symbolsRead_ = false;
  std::unordered_set<std::string> claimed_;  // decoded names these edits add
  std::uint32_t nextId_;
  bool valid_ = true;
};

}  // namespace orq::ddi
