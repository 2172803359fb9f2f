// Splitting a library whose exports the summaries call resolved: one
// library per group of exported shaders (an any-hit and an intersection
// shader of one hit group stay together), linked to those exports alone, and
// one record of the whole library for what no group takes.
#include <set>

#include "common/convert-unicode.h"
#include "driver/ddi/ddi-state-object.h"
#include "driver/shader/shader-library-services.h"

namespace orq::ddi {
namespace {

// Names are joined with semicolons into one export list in split, so a name containing one would
// be read as two.
bool linkableName(const std::string& name) {
  return !name.empty() && name.find_first_of(";=") == std::string::npos;
}

// UTF-8 back to wide characters; false when it does not convert.
bool wideName(const std::string& name, std::wstring& out) {
  out.clear();
  if (name.empty()) return true;
  // The first call only measures and the second must write the same number of units. The length
  // passed leaves out the terminator, and sizes are counted in four-byte wide characters.
  const std::uint32_t units = convertUnicode("UTF-8", "WCHAR_T", name.data(), name.size(), nullptr, 0, 4);
  if (units == 0) return false;
  out.resize(units);
  return convertUnicode("UTF-8", "WCHAR_T", name.data(), name.size(), out.data(), std::uint64_t(units) * 4,
                        4) == units;
}

// The export's source: the name it renames, else its own.
bool sourceName(const ExportDesc& e, std::string& out) {
  return exportName(e.renames && e.renames[0] ? e.renames : e.name, out);
}

// A null or empty name has to be caught here, before target uses it as a lookup key.
bool validExport(const ExportDesc& e) {
  return e.name && e.name[0] && e.flags == 0;
}

// Works in stages: collectAliases finds the shaders that can stand alone, collectRenames maps
// exported names to them, pairHitGroups merges those that belong together, and split writes one
// record per merged group. The canonical map is a forest in which a name that is its own parent
// heads its group.
struct Splitter {
  const SplitContext& context;
  const DxilLibraryDesc& library;
  const std::vector<std::uint8_t>& bytes;
  ShaderLibraryMetadata metadata;
  std::map<std::string, std::string> aliases;    // name to canonical name
  std::map<std::string, std::string> canonical;  // canonical name to parent
  std::map<std::string, std::string> renames;    // exported name to canonical name

  // A name absent from the map comes back unchanged. The walk ends because pairHitGroups always
  // hangs the larger head under the smaller, so no cycle can form.
  std::string root(std::string name) const {
    for (auto it = canonical.find(name); it != canonical.end() && it->second != name;
         it = canonical.find(name))
      name = it->second;
    return name;
  }

  // The export's target canonical name, or empty.
  HRESULT target(const ExportDesc& e, std::string& out) const {
    // The result is S_OK on each path; callers test for an empty string, which means the export
    // goes to the leftovers.
    out.clear();
    auto resolved = context.resolvedExports.find(e.name);
    if (resolved == context.resolvedExports.end() || !resolved->second) return S_OK;
    std::string source;
    if (!sourceName(e, source)) return S_OK;
    if (auto alias = aliases.find(source); alias != aliases.end()) out = alias->second;
    return S_OK;
  }

  // A stray is a shader that no export names, by either its mangled or unmangled name. The return
  // value reports only whether the names converted.
  bool strayShaders(bool& stray) const {
    std::set<std::string> sources;
    for (std::uint32_t i = 0; i < library.exportCount; ++i) {
      std::string source;
      if (!sourceName(library.exports[i], source)) return false;
      sources.insert(source);
    }
    stray = false;
    for (const ShaderLibraryFunction& f : metadata.functions)
      if (f.shaderKind != kPlainFunctionKind && !sources.count(f.name) && !sources.count(f.unmangledName))
        stray = true;
    return true;
  }

  void collectAliases() {
    std::map<std::string, int> perUnmangled;
    // Counted in a pass of its own, since one unmangled name may belong to several functions. Two
    // functions sharing a name give a count of 2, neither gets an alias, and their exports become
    // leftovers.
    for (const ShaderLibraryFunction& f : metadata.functions) ++perUnmangled[f.unmangledName];
    for (const ShaderLibraryFunction& f : metadata.functions) {
      // A shader that calls other functions gets no alias, so its exports stay with the whole
      // library.
      if (!raytracingShaderKind(f.shaderKind) || !f.dependencies.empty() || !linkableName(f.unmangledName) ||
          perUnmangled[f.unmangledName] != 1)
        continue;
      aliases[f.name] = f.unmangledName;
      aliases[f.unmangledName] = f.unmangledName;
      canonical[f.unmangledName] = f.unmangledName;
    }
  }

  bool sameLibrary(std::uint32_t other) const {
    const auto& desc = *static_cast<const DxilLibraryDesc*>(context.args.subobjects[other].description);
    if (desc.container == library.container) return true;
    // Different container pointers can still hold equal code, so the prepared bytes are compared
    // where that index has them.
    return other < context.prepared.size() && context.prepared[other] == bytes;
  }

  // Looks at each subobject holding this same library, not just the one being split, because a hit
  // group may pair shaders exported through different subobjects.
  HRESULT collectRenames() {
    for (std::uint32_t i = 0; i < context.args.subobjectCount; ++i) {
      const StateSubobjectDesc& s = context.args.subobjects[i];
      if (s.type != std::uint32_t(orq::StateSubobject::kDxilLibrary) || !s.description || !sameLibrary(i))
        continue;
      const auto& desc = *static_cast<const DxilLibraryDesc*>(s.description);
      if (!desc.exportCount) continue;
      if (!desc.exports) return E_INVALIDARG;
      for (std::uint32_t k = 0; k < desc.exportCount; ++k) {
        const ExportDesc& e = desc.exports[k];
        if (!validExport(e)) return E_INVALIDARG;
        std::string to, name;
        target(e, to);
        if (to.empty()) continue;
        if (!exportName(e.name, name)) return E_INVALIDARG;
        auto [it, added] = renames.try_emplace(name, to);
        // The same exported name may recur with the same target; two targets would make a hit
        // group's reference ambiguous.
        if (!added && it->second != to) return E_INVALIDARG;
      }
    }
    return S_OK;
  }

  HRESULT pairHitGroups() {
    for (std::uint32_t i = 0; i < context.args.subobjectCount; ++i) {
      const StateSubobjectDesc& s = context.args.subobjects[i];
      if (s.type != std::uint32_t(orq::StateSubobject::kHitGroup) || !s.description) continue;
      const auto& group = *static_cast<const HitGroupDesc*>(s.description);
      std::string anyHit, intersection;
      if (!exportName(group.anyHit, anyHit) || !exportName(group.intersection, intersection))
        return E_INVALIDARG;
      auto a = renames.find(anyHit), b = renames.find(intersection);
      // A shader the group leaves out converts to an empty name, which is never a key here, so the
      // group needs no pairing.
      if (a == renames.end() || b == renames.end()) continue;
      const std::string ra = root(a->second), rb = root(b->second);
      if (ra == rb) continue;
      // Joining "Isect" and "Hit" makes "Hit" the parent of "Isect". If a later group pairs
      // "Isect" with "Any", "Hit" goes under "Any" and all three share one piece.
      canonical[std::max(ra, rb)] = std::min(ra, rb);
    }
    return S_OK;
  }

  // A leftover of a library with stray shaders must name a plain function
  // or a subobject, never a shader the record would bring along unasked.
  bool plainLeftover(const ExportDesc& e) const {
    std::string source;
    if (!sourceName(e, source)) return false;
    bool named = false, shader = false;
    for (const ShaderLibraryFunction& f : metadata.functions) {
      if (f.name != source && f.unmangledName != source) continue;
      named = true;
      if (f.shaderKind != kPlainFunctionKind) shader = true;
    }
    // A name matching both a plain function and a shader is refused, as is one matching nothing,
    // unless it is also a subobject name.
    return (named && !shader) || metadata.subobjectNames.count(source);
  }

  HRESULT split(std::uint32_t& pieces) {
    pieces = 0;
    if (!readShaderLibraryMetadata(bytes.data(), bytes.size(), metadata)) return whole(pieces);
    bool stray = false;
    if (context.raytracingPipeline) {
      if (!strayShaders(stray)) return E_INVALIDARG;
      // When the exports name all the shaders, the whole library brings nothing unasked and needs
      // no splitting.
      if (!stray) return whole(pieces);
    }
    collectAliases();
    if (HRESULT hr = collectRenames(); FAILED(hr)) return hr;
    if (HRESULT hr = pairHitGroups(); FAILED(hr)) return hr;
    std::map<std::string, std::vector<ExportDesc>> byRoot;
    std::vector<ExportDesc> leftovers;
    for (std::uint32_t i = 0; i < library.exportCount; ++i) {
      const ExportDesc& e = library.exports[i];
      if (!validExport(e)) return E_INVALIDARG;
      std::string to;
      target(e, to);
      if (to.empty())
        leftovers.push_back(e);
      else
        byRoot[root(to)].push_back(e);
    }
    for (auto& [rootName, exports] : byRoot) {
      std::wstring list;
      // The list takes every name of the group, including a partner that this subobject does not
      // itself export.
      for (const auto& [name, parent] : canonical) {
        if (root(name) != rootName) continue;
        std::wstring wide;
        if (!wideName(name, wide)) return E_INVALIDARG;
        if (!list.empty()) list += L';';
        list += wide;
      }
      std::vector<std::uint8_t> piece;
      if (!shaderLibraryExportVariant(bytes, list.c_str(), piece)) {
        // A group that cannot be linked on its own is not fatal; its exports join the leftovers
        // served by the whole library.
        leftovers.insert(leftovers.end(), exports.begin(), exports.end());
        continue;
      }
      if (!context.writeRecord(piece, std::uint32_t(exports.size()), exports.data())) return E_INVALIDARG;
      ++pieces;
    }
    if (!leftovers.empty()) {
      if (context.raytracingPipeline && stray)
        for (const ExportDesc& e : leftovers)
          if (!plainLeftover(e)) return E_NOTIMPL;
      std::vector<std::uint8_t> copy = bytes;
      if (!context.writeRecord(copy, std::uint32_t(leftovers.size()), leftovers.data())) return E_INVALIDARG;
      ++pieces;
    }
    // No piece at all means the export list was empty.
    return pieces ? S_OK : E_INVALIDARG;
  }

  HRESULT whole(std::uint32_t& pieces) {
    std::vector<std::uint8_t> copy = bytes;
    if (!context.writeRecord(copy, library.exportCount, library.exports)) return E_INVALIDARG;
    pieces = 1;
    return S_OK;
  }
};

}  // namespace

HRESULT splitLibrary(const SplitContext& context, const DxilLibraryDesc& library,
                     const std::vector<std::uint8_t>& bytes, std::uint32_t& pieces) {
  // This is aggregate initialisation, so the values must follow the declaration order of the
  // members. The references are borrowed for this call only.
  Splitter splitter{context, library, bytes, {}, {}, {}, {}};
  return splitter.split(pieces);
}

}  // namespace orq::ddi
