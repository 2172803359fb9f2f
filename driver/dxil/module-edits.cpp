// Collected edits of a module's lines, metadata and declarations, applied in
// one pass over the lines.
#include "driver/dxil/module-edits.h"

#include <algorithm>
#include <numeric>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/function-types.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using namespace detail;

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// A global or type name as LLVM reads it: the sigil and the name, quotes
// and escapes resolved ("@\"dx.op.x\"" is "@dx.op.x").
std::string canonicalName(std::string_view spelled) {
  if (spelled.empty()) return {};
  const std::string_view sigil = spelled.substr(0, 1);
  std::string_view quoted;
  std::string decoded;
  if (!enclosed(spelled, std::string(sigil) + "\"", "\"", quoted) || !unescapeQuoted(quoted, decoded))
    return std::string(spelled);
  return std::string(sigil) + decoded;
}

// Calls f for each line an edit text stands for; the empty text is one
// empty line.
template <typename F>
void forEachEditLine(std::string_view text, F&& f) {
  if (text.empty()) {
    f(text);
    return;
  }
  forEachLine(text, f);
}

// Whether the line, whose code opens with "%" at `first`, may define a named
// type: its name is followed by "= type". Instructions defining a value,
// most lines, are told apart after their name instead of by a search of
// the whole line.
bool mayDefineType(std::string_view line, size_t first) {
  constexpr std::string_view kType = "type";
  size_t end = first + 1;
  if (end < line.size() && line[end] == '"') {
    end = quotedEnd(line, end);
  } else {
    while (end < line.size() && isNameChar(line[end])) ++end;
  }
  end = skipBlanks(line, end);
  if (end == line.size() || line[end] != '=') return false;
  end = skipBlanks(line, end + 1);
  return startsWith(line.substr(end), kType);
}

}  // namespace

ModuleEdits::ModuleEdits(ModuleText& model) : model_(model), nextId_(model.nextId) {}

void ModuleEdits::addLineEdit(size_t line, Place place, bool removed, std::string text) {
  size_t limit = model_.lines.size() + (place == Place::before ? 1 : 0);
  if (line >= limit) {
    valid_ = false;
    return;
  }
  if (place == Place::replace) {
    // Each line is replaced or removed at most once.
    if (replaced_.empty()) replaced_.resize(model_.lines.size());
    if (replaced_[line]) valid_ = false;
    replaced_[line] = true;
  }
  // A pass that walks the lines in order adds its edits in order: the walk
  // then needs no sort.
  if (!edits_.empty() &&
      (line < edits_.back().line || (line == edits_.back().line && place < edits_.back().place)))
    inOrder_ = false;
  edits_.push_back({line, place, removed, std::move(text), {}, 0});
}

void ModuleEdits::insertBefore(size_t line, std::string text) {
  addLineEdit(line, Place::before, false, std::move(text));
}

void ModuleEdits::insertAfter(size_t line, std::string text) {
  addLineEdit(line, Place::after, false, std::move(text));
}

void ModuleEdits::replace(size_t line, std::string text) {
  addLineEdit(line, Place::replace, false, std::move(text));
}

void ModuleEdits::replaceWritten(size_t line, size_t size, TextWriter write) {
  const size_t before = edits_.size();
  addLineEdit(line, Place::replace, false, {});
  if (edits_.size() == before) return;
  edits_.back().writer = std::move(write);
  edits_.back().writtenSize = size;
}

void ModuleEdits::remove(size_t line) {
  addLineEdit(line, Place::replace, true, {});
}

bool ModuleEdits::get(std::string_view name, std::vector<std::string>& elements) const {
  auto pending = metadata_.find(name);
  if (pending == metadata_.end()) return model_.get(name, elements);
  const std::string& line =
      pending->second.appended ? appended_[pending->second.slot] : edits_[pending->second.slot].text;
  return tuple(std::string_view(line).substr(pending->first.size() + 3), elements);
}

bool ModuleEdits::has(std::string_view name) const {
  return metadata_.find(name) != metadata_.end() || model_.has(name);
}

void ModuleEdits::set(const std::string& name, const std::vector<std::string>& elements) {
  std::string line = name + " = " + renderTuple(elements);
  auto pending = metadata_.find(name);
  if (pending != metadata_.end()) {
    (pending->second.appended ? appended_[pending->second.slot] : edits_[pending->second.slot].text) =
        std::move(line);
    return;
  }
  auto indexed = model_.index.find(name);
  if (indexed != model_.index.end() && indexed->second < model_.lines.size()) {
    size_t slot = edits_.size();
    replace(indexed->second, std::move(line));
    if (edits_.size() > slot) metadata_.emplace(name, Pending{false, slot});
    return;
  }
  metadata_.emplace(name, Pending{true, appended_.size()});
  appended_.push_back(std::move(line));
}

std::string ModuleEdits::add(const std::vector<std::string>& elements) {
  std::string name;
  for (;; ++nextId_) {
    if (nextId_ == UINT32_MAX) return {};
    name = "!" + std::to_string(nextId_);
    if (!model_.has(name) && metadata_.find(name) == metadata_.end()) break;
  }
  ++nextId_;
  set(name, elements);
  return name;
}

void ModuleEdits::setDistinct(const std::string& name, const std::vector<std::string>& elements) {
  set(name, elements);
  auto pending = metadata_.find(name);
  if (pending == metadata_.end()) return;  // the line it would replace lies outside the model
  std::string& line =
      pending->second.appended ? appended_[pending->second.slot] : edits_[pending->second.slot].text;
  line.insert(name.size() + 3, "distinct ");
}

void ModuleEdits::noteSymbols() const {
  if (symbolsRead_) return;
  symbolsRead_ = true;
  for (const std::string& line : model_.lines) {
    size_t first = skipBlanks(line, 0);
    if (first == line.size()) continue;
    char c = line[first];
    if (c != 'd' && c != '@' && c != '%') continue;
    // Most lines are instructions defining a value: only a named type's
    // line holds " = type ", so the others skip the comment scan.
    if (c == '%' && !mayDefineType(line, first)) continue;
    std::string_view code = rawCode(line);
    std::string_view name;
    if (startsWith(code, "define ") || startsWith(code, "declare ")) {
      name = definedName(code);
    } else if (c == '@' || (c == '%' && code.find(" = type ") != std::string_view::npos)) {
      name = definedSymbol(code);
    }
    if (name.empty()) continue;
    // A function's line is kept to compare its type with a later
    // declaration of the name; the first definition holds.
    const bool function = name[0] == '@' && c == 'd';
    symbols_.emplace(canonicalName(name),
                     function ? static_cast<size_t>(&line - model_.lines.data()) : kNone);
  }
}

bool ModuleEdits::claim(std::string_view name) {
  noteSymbols();
  std::string canonical = canonicalName(name);
  if (symbols_.count(canonical)) return false;
  return claimed_.insert(std::move(canonical)).second;
}

bool ModuleEdits::declare(std::string_view function, std::string declaration) {
  noteSymbols();
  // Calls written for this declaration would not verify against the
  // module's own one of another type (or a global of the name): the edits
  // refuse to render rather than write such a module.
  auto existing = symbols_.find(canonicalName(function));
  if (existing != symbols_.end() &&
      (existing->second == kNone ||
       functionType(rawCode(model_.lines[existing->second])) != functionType(trim(declaration))))
    valid_ = false;
  if (!claim(function)) return false;
  declarations_.push_back(std::move(declaration));
  return true;
}

bool ModuleEdits::declare(std::string_view type, std::string_view function,
                          std::initializer_list<std::string_view> parameters) {
  std::string declaration = "declare ";
  declaration.append(type).append(" ").append(function).push_back('(');
  bool first = true;
  for (std::string_view parameter : parameters) {
    if (!first) declaration.append(", ");
    first = false;
    declaration.append(parameter);
  }
  declaration.push_back(')');
  return declare(function, std::move(declaration));
}

bool ModuleEdits::defineFunction(std::string_view function, std::string definition) {
  return declare(function, std::move(definition));
}

bool ModuleEdits::defineType(std::string_view type, std::string_view body) {
  if (!claim(type)) return false;
  std::string line(type);
  types_.push_back(line.append(" = type ").append(body));
  return true;
}

bool ModuleEdits::defineGlobal(std::string_view global, std::string definition) {
  if (!claim(global)) return false;
  types_.push_back(std::move(definition));
  return true;
}

bool ModuleEdits::empty() const {
  return edits_.empty() && appended_.empty() && types_.empty() && declarations_.empty();
}

std::vector<size_t> ModuleEdits::editOrder() const {
  std::vector<size_t> order(edits_.size());
  std::iota(order.begin(), order.end(), 0);
  auto before = [&](size_t a, size_t b) {
    if (edits_[a].line != edits_[b].line) return edits_[a].line < edits_[b].line;
    return edits_[a].place < edits_[b].place;
  };
  // A pass adds its edits in a few runs in line order (a walk over the lines
  // and a few insertions elsewhere): merging neighbouring runs, each merge
  // stable, costs a pass over the edits per halving of the runs.
  std::vector<size_t> runs{0};
  for (size_t k = 1; k < order.size(); ++k)
    if (before(order[k], order[k - 1])) runs.push_back(k);
  runs.push_back(order.size());
  std::vector<size_t> merged;
  while (runs.size() > 2) {
    merged.assign(1, 0);
    for (size_t r = 0; r + 2 < runs.size(); r += 2) {
      std::inplace_merge(order.begin() + static_cast<std::ptrdiff_t>(runs[r]),
                         order.begin() + static_cast<std::ptrdiff_t>(runs[r + 1]),
                         order.begin() + static_cast<std::ptrdiff_t>(runs[r + 2]), before);
      merged.push_back(runs[r + 2]);
    }
    if (merged.back() != runs.back()) merged.push_back(runs.back());
    runs.swap(merged);
  }
  return order;
}

template <typename Visitor>
void ModuleEdits::walk(Visitor& visitor) const {
  const size_t count = model_.lines.size();
  size_t typeAnchor = kNone, declarationAnchor = kNone;
  if (!types_.empty() || !declarations_.empty()) {
    ModuleLayout layout;
    if (!readLayout(model_, layout)) {
      // A module whose functions cannot be told apart still takes its new
      // lines in front of its first metadata line.
      layout.firstMetadata = count;
      layout.firstGlobal = count;
      for (size_t n = 0; n < count && layout.firstMetadata == count; ++n)
        if (!model_.lines[n].empty() && model_.lines[n][0] == '!') layout.firstMetadata = n;
    }
    declarationAnchor = layout.firstMetadata;
    typeAnchor = std::min(layout.firstGlobal, layout.firstMetadata);
  }

  std::vector<size_t> order;
  if (!inOrder_) order = editOrder();
  auto edit = [&](size_t k) -> const LineEdit& { return edits_[inOrder_ ? k : order[k]]; };

  auto texts = [&](const std::vector<std::string>& list) {
    for (const std::string& text : list)
      forEachEditLine(text, [&](std::string_view line) { visitor.text(line); });
  };
  size_t k = 0;
  auto editsAt = [&](size_t line, Place place, auto&& f) {
    for (; k < edits_.size() && edit(k).line == line && edit(k).place == place; ++k) f(edit(k));
  };
  auto insert = [&](const LineEdit& edit) {
    if (edit.writer)
      visitor.written(edit.writer);
    else
      visitor.block(edit.text);
  };
  size_t line = 0;
  while (line <= count) {
    if (line == typeAnchor) texts(types_);
    if (line == declarationAnchor) texts(declarations_);
    // Most lines have no edit: the run up to the next edited line or anchor
    // is written as it stands.
    if (line < count && (k == edits_.size() || edit(k).line != line)) {
      size_t stop = k == edits_.size() ? count : edit(k).line;
      for (size_t anchor : {typeAnchor, declarationAnchor})
        if (anchor > line && anchor < stop) stop = anchor;
      visitor.oldLines(line, stop);
      line = stop;
      continue;
    }
    editsAt(line, Place::before, insert);
    if (line == count) break;
    bool replaced = false;
    editsAt(line, Place::replace, [&](const LineEdit& edit) {
      replaced = true;
      if (!edit.removed) insert(edit);
    });
    if (!replaced) visitor.old(line);
    editsAt(line, Place::after, insert);
    ++line;
  }
  texts(appended_);
}

bool ModuleEdits::render(std::string& out) const {
  out.clear();
  if (!valid_) return false;
  size_t size = 0;
  for (const std::string& line : model_.lines) size += line.size() + 1;
  for (const LineEdit& edit : edits_) size += edit.text.size() + edit.writtenSize + 1;
  for (const auto* list : {&appended_, &types_, &declarations_})
    for (const std::string& text : *list) size += text.size() + 1;
  out.reserve(size);

  struct Writer {
    const ModuleText& model;
    std::string& out;
    void old(size_t line) { out.append(model.lines[line]).push_back('\n'); }
    // A run of kept lines, most of the module.
    void oldLines(size_t first, size_t stop) { appendLines(out, model.lines, first, stop); }
    void text(std::string_view line) { out.append(line).push_back('\n'); }
    // A text without carriage returns is its lines as they are written:
    // inserted bodies run to many lines, which are copied at once.
    void block(std::string_view text) {
      if (text.find('\r') != std::string_view::npos) {
        forEachEditLine(text, [&](std::string_view line) { this->text(line); });
        return;
      }
      out.append(text);
      if (text.empty() || text.back() != '\n') out.push_back('\n');
    }
    void written(const TextWriter& write) {
      const size_t start = out.size();
      write(out);
      if (out.size() == start || out.back() != '\n') out.push_back('\n');
    }
  } writer{model_, out};
  walk(writer);
  return true;
}

bool ModuleEdits::commitInPlace() {
  // Replacements of one line by one line, and new metadata nodes at the
  // end, keep every line's number: they are written where they stand,
  // without moving the other lines. A replacement that changes which
  // metadata name its line defines takes the general way.
  if (!types_.empty() || !declarations_.empty()) return false;
  for (const LineEdit& edit : edits_)
    if (edit.place != Place::replace || edit.removed || edit.text.find('\n') != std::string::npos ||
        metadataName(edit.text) != metadataName(model_.lines[edit.line]))
      return false;
  for (LineEdit& edit : edits_) model_.lines[edit.line] = std::move(edit.text);
  for (const std::string& text : appended_)
    forEachEditLine(text, [&](std::string_view line) {
      std::string_view name = metadataName(line);
      if (!name.empty()) indexDefinition(name, model_.lines.size());
      model_.lines.emplace_back(line);
    });
  return true;
}

void ModuleEdits::indexDefinition(std::string_view name, size_t line) {
  auto at = model_.index.find(name);
  if (at == model_.index.end())
    model_.index.emplace(std::string(name), line);
  else if (at->second > line)
    at->second = line;
  raiseNextId(nextId_, name);
}

void ModuleEdits::commitByRebuilding() {
  // The index entries in line order, so that the walk hands each its new
  // line number as it passes: the lines of a module far outnumber its
  // metadata definitions.
  std::vector<std::pair<size_t, std::string_view>> indexed;
  indexed.reserve(model_.index.size());
  for (const auto& [name, line] : model_.index) indexed.emplace_back(line, name);
  std::sort(indexed.begin(), indexed.end());

  struct Builder {
    ModuleText& model;
    const std::vector<std::pair<size_t, std::string_view>>& indexed;
    std::vector<std::string> lines;
    std::vector<size_t> kept;   // [k]: the new line of indexed[k], kNone when it was replaced or removed
    std::vector<size_t> added;  // new lines that define metadata
    size_t next = 0;            // the first entry of indexed at or past the walk
    void old(size_t line) {
      for (; next < indexed.size() && indexed[next].first <= line; ++next)
        if (indexed[next].first == line) kept[next] = lines.size();
      lines.push_back(std::move(model.lines[line]));
    }
    void oldLines(size_t first, size_t stop) {
      for (size_t line = first; line < stop; ++line) old(line);
    }
    void text(std::string_view line) {
      if (!metadataName(line).empty()) added.push_back(lines.size());
      lines.emplace_back(line);
    }
    void block(std::string_view text) {
      forEachEditLine(text, [&](std::string_view line) { this->text(line); });
    }
    void written(const TextWriter& write) {
      std::string text;
      write(text);
      block(text);
    }
  } builder{model_, indexed, {}, std::vector<size_t>(indexed.size(), kNone), {}};
  builder.lines.reserve(model_.lines.size() + edits_.size() + appended_.size() + types_.size() +
                        declarations_.size());
  walk(builder);

  // The index follows the lines that stayed; a definition the edits wrote
  // is indexed unless an earlier line defines the same name. A name whose
  // first definition was replaced falls to its next definition, if any.
  std::vector<std::string> dropped;
  for (size_t k = 0; k < indexed.size(); ++k) {
    auto at = model_.index.find(indexed[k].second);
    if (builder.kept[k] != kNone) {
      at->second = builder.kept[k];
      continue;
    }
    dropped.push_back(at->first);
    model_.index.erase(at);
  }
  for (size_t line : builder.added) indexDefinition(metadataName(builder.lines[line]), line);
  if (!dropped.empty()) {
    std::sort(dropped.begin(), dropped.end());
    for (size_t line = 0; line < builder.lines.size(); ++line) {
      std::string_view name = metadataName(builder.lines[line]);
      if (!name.empty() && std::binary_search(dropped.begin(), dropped.end(), name))
        indexDefinition(name, line);
    }
  }
  model_.lines = std::move(builder.lines);
}

bool ModuleEdits::commit() {
  if (!valid_) return false;
  // The model holds texts: the written replacements are written now.
  for (LineEdit& edit : edits_)
    if (edit.writer) {
      edit.writer(edit.text);
      edit.writer = nullptr;
    }
  nextId_ = std::max(nextId_, model_.nextId);
  if (!commitInPlace()) commitByRebuilding();
  model_.nextId = nextId_;

  edits_.clear();
  replaced_.clear();
  metadata_.clear();
  appended_.clear();
  types_.clear();
  declarations_.clear();
  symbols_.clear();
  symbolsRead_ = false;
  claimed_.clear();
  inOrder_ = true;
  return true;
}

}  // namespace orq::ddi
