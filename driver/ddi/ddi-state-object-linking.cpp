// Ray-tracing libraries kept for linking: each library reduced to the
// exports its subobject declares and retained once per content, and, at the
// end of a pipeline's description, one library linked from all the retained
// ones a group of its shaders needs, so that every shader the host gets is
// self-contained.
#include <algorithm>
#include <set>

#include "driver/ddi/ddi-state-object.h"
#include "driver/shader/shader-library-services.h"

namespace orq::ddi {
namespace {

// The one non-zero export flag value that link() lets through, and only when the function is a
// plain one.
constexpr std::uint32_t kResolvedPlainOnly = 1;

// The characters refused here are the separators of the "-exports" list, so a name holding one
// would be read back as several names or as a rename.
bool fitsExportList(const std::wstring& name) {
  return !name.empty() && name.find_first_of(L";=,") == std::wstring::npos;
}

// Either spelling counts, so an unmangled name shared by two overloads gives 2.
// normalizeRayLibrary compares these counts before and after a rename.
std::size_t functionsNamed(const ShaderLibraryMetadata& metadata, const std::string& name) {
  return std::size_t(std::count_if(metadata.functions.begin(), metadata.functions.end(),
                                   [&](const auto& f) { return f.name == name || f.unmangledName == name; }));
}

// The "-exports" list of a subobject's exports: per source, in
// ascending order, the source alone or its names then "=" and the source.
bool exportList(std::uint32_t count, const ExportDesc* exports, std::wstring& out) {
  std::map<std::wstring, std::vector<std::wstring>> bySource;
  for (std::uint32_t i = 0; i < count; ++i) {
    const ExportDesc& e = exports[i];
    if (!e.name || !e.name[0] || e.flags) return false;
    // When `renames` is set it holds the name in the source library, and `name` is the new one.
    // Otherwise the export is its own source.
    const std::wstring name = e.name, source = e.renames && e.renames[0] ? e.renames : e.name;
    if (!fitsExportList(name) || !fitsExportList(source)) return false;
    bySource[source].push_back(name);
  }
  out.clear();
  for (const auto& [source, names] : bySource) {
    if (!out.empty()) out += L';';
    // Exports A from X, B from X and plain Y give "A,B=X;Y". The short form is used only when a
    // source has one name equal to itself.
    if (names.size() == 1 && names[0] == source) {
      out += source;
      continue;
    }
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? L"," : L"") + names[i];
    out += L"=" + source;
  }
  return true;
}

// Equal bytes are not enough: the unresolved exports come from the summaries and `hasDependencies`
// from the library before its reduction, so both can differ for the same DXIL. The metadata is
// read from the bytes and needs no comparison.
bool sameContent(const RayLinkLibrary& a, const RayLinkLibrary& b) {
  return a.dxil == b.dxil && a.unresolvedExports == b.unresolvedExports &&
         a.hasDependencies == b.hasDependencies;
}

}  // namespace

// Gives null whenever the bytes can't be read, reduced or matched to the declared names. Without
// exports the library is kept whole. It consults `names`, so seedLinking has to have filled them
// before.
std::shared_ptr<const RayLinkLibrary> normalizeRayLibrary(const std::vector<std::uint8_t>& bytes,
                                                          std::uint32_t count, const ExportDesc* exports,
                                                          const LinkNames& names) {
  ShaderLibraryMetadata given;
  if ((count && !exports) || !readShaderLibraryMetadata(bytes.data(), bytes.size(), given)) return nullptr;
  auto library = std::make_shared<RayLinkLibrary>();
  // Taken from the library as given, since the reduced one may no longer show a dependency that
  // the original had. collectTargets relies on this.
  library->hasDependencies = externalLibraryDependencies(given);
  if (!count) {
    library->dxil = bytes;
  } else {
    std::wstring list;
    if (!exportList(count, exports, list) || !shaderLibraryExportVariant(bytes, list.c_str(), library->dxil))
      return nullptr;
  }
  if (!readShaderLibraryMetadata(library->dxil.data(), library->dxil.size(), library->metadata))
    return nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name, source;
    if (!exportName(exports[i].name, name) ||
        !exportName(exports[i].renames && exports[i].renames[0] ? exports[i].renames : exports[i].name,
                    source))
      return nullptr;
    // A rename must carry over every overload: if two functions answer to the source name, two
    // must answer to the new one. A count of zero is accepted only for a subobject, found under
    // the source name before and under the new name after.
    const std::size_t found = functionsNamed(given, source);
    if (found != functionsNamed(library->metadata, name)) return nullptr;
    if (found == 0 && (!given.subobjectNames.count(source) || !library->metadata.subobjectNames.count(name)))
      return nullptr;
  }
  // If a summary pairs this unmangled name with mangled ones, the function's mangled name must be
  // among them, or the library doesn't match its description.
  for (const ShaderLibraryFunction& f : library->metadata.functions) {
    if (auto pairs = names.unmangledToMangled.find(f.unmangledName);
        pairs != names.unmangledToMangled.end() && !pairs->second.count(f.name))
      return nullptr;
    // The mangled name decides when it has an entry, even one of zero; the unmangled name is only
    // a fallback.
    auto flags = names.exportFlags.find(f.name);
    if (flags == names.exportFlags.end()) flags = names.exportFlags.find(f.unmangledName);
    if (flags != names.exportFlags.end() && flags->second) library->unresolvedExports.insert(f.name);
  }
  return library;
}

// Keeps one library per content and ignores null. The defined mark goes on the instance already
// kept, because the set holds raw pointers whose targets are owned by `rayLibraries`. A later call
// without `defined` doesn't take the mark away.
void retainRayLibrary(Projection& projection, std::shared_ptr<const RayLinkLibrary> library, bool defined) {
  if (!library) return;
  for (const auto& kept : projection.rayLibraries) {
    if (kept != library && !sameContent(*kept, *library)) continue;
    if (defined) projection.definedLibraries.insert(kept.get());
    return;
  }
  // The pointer is recorded before the move below, which leaves `library` null.
  if (defined) projection.definedLibraries.insert(library.get());
  projection.rayLibraries.push_back(std::move(library));
}

// Inherited libraries enter first and without the defined mark. The hit groups are assigned, not
// appended, so this must run before retainCollection adds its own.
HRESULT seedLinking(const CreateStateObjectArgs& args, const StateObject* parent, Projection& projection,
                    LinkNames& names) {
  if (parent) {
    for (const auto& library : parent->rayLibraries) retainRayLibrary(projection, library, false);
    projection.hitGroups = parent->hitGroups;
  }
  for (std::uint32_t i = 0; i < args.subobjectCount; ++i) {
    const StateSubobjectDesc& s = args.subobjects[i];
    if (s.type != std::uint32_t(orq::StateSubobject::kExportSummary) || !s.description) continue;
    const auto& summary = *static_cast<const ExportSummaryDesc*>(s.description);
    if (!summary.functionCount) continue;
    if (!summary.entries) return E_INVALIDARG;
    for (std::uint32_t k = 0; k < summary.functionCount; ++k) {
      const ExportSummaryEntry& entry = summary.entries[k];
      std::string mangled, unmangled;
      if (!exportName(entry.mangledName, mangled) || !exportName(entry.unmangledName, unmangled))
        return E_INVALIDARG;
      // Flags are merged by OR because several entries can share an unmangled name: overloads with
      // flags 0 and 1 leave 1 under that name, while each mangled name keeps its own value.
      if (!mangled.empty()) names.exportFlags[mangled] |= entry.flags;
      if (!unmangled.empty()) names.exportFlags[unmangled] |= entry.flags;
      if (!mangled.empty() && !unmangled.empty()) names.unmangledToMangled[unmangled].insert(mangled);
    }
  }
  return S_OK;
}

// Tries the whole export list first. If that is refused, each export is reduced on its own, so one
// bad export doesn't cost the others; those that still fail give null and are dropped. With one
// export or none, splitting would only repeat the same attempt.
void retainLibrary(Projection& projection, const std::vector<std::uint8_t>& bytes,
                   const DxilLibraryDesc& library, const LinkNames& names) {
  auto whole = normalizeRayLibrary(bytes, library.exportCount, library.exports, names);
  if (whole || library.exportCount <= 1) return retainRayLibrary(projection, std::move(whole), true);
  for (std::uint32_t i = 0; i < library.exportCount; ++i)
    retainRayLibrary(projection, normalizeRayLibrary(bytes, 1, &library.exports[i], names), true);
}

HRESULT retainCollection(Projection& projection, const StateObject& collection,
                         const ExistingCollectionDesc& desc, const LinkNames& names) {
  if (!desc.exportCount) {
    for (const auto& library : collection.rayLibraries) retainRayLibrary(projection, library, false);
    projection.hitGroups.insert(projection.hitGroups.end(), collection.hitGroups.begin(),
                                collection.hitGroups.end());
    return S_OK;
  }
  for (std::uint32_t i = 0; i < desc.exportCount; ++i) {
    const ExportDesc& e = desc.exports[i];
    const bool renamed = e.renames && e.renames[0];
    std::string name, source;
    if (!exportName(e.name, name) || !exportName(renamed ? e.renames : e.name, source)) return E_INVALIDARG;
    // Only the group's own name changes; its intersection and any-hit names still refer to the
    // shaders as they were.
    for (const RayLinkHitGroup& group : collection.hitGroups) {
      if (group.name != source) continue;
      RayLinkHitGroup copy = group;
      copy.name = name;
      projection.hitGroups.push_back(std::move(copy));
    }
    bool found = false;
    for (const auto& library : collection.rayLibraries) {
      if (!functionsNamed(library->metadata, source)) continue;
      found = true;
      // A real rename needs new bytes with the one export under its new name. Otherwise the
      // library is shared as it is, including functions that the export list doesn't mention.
      if (renamed && name != source) {
        retainRayLibrary(projection, normalizeRayLibrary(library->dxil, 1, &e, names), false);
      } else {
        retainRayLibrary(projection, library, false);
      }
    }
    // The source may be a hit group or a subobject, which no function list shows. Any of the
    // libraries could then hold what it needs, so all are kept.
    if (!found)
      for (const auto& library : collection.rayLibraries) retainRayLibrary(projection, library, false);
  }
  return S_OK;
}

namespace {

// Both pointers lead into a library owned by the projection, which must keep it for as long as the
// Linker runs.
struct Definition {
  const RayLinkLibrary* library;
  const ShaderLibraryFunction* function;
};

// `definition` points into the Linker's map, whose nodes don't move. The wide names are owned
// copies because link() hands their c_str() to the writer.
struct Target {
  const Definition* definition;
  std::wstring unmangled, mangled;
  bool needsLink;
};

// Works in a fixed order: definitions, then targets, which look shaders up in them, then hit-group
// pairs, which resolve names through the targets, and last the links.
struct Linker {
  const CreateStateObjectArgs& args;
  Projection& projection;
  const LinkNames& names;
  const LinkedRecordWriter& write;
  std::uint32_t& records;
  std::map<std::string, Definition> definitions;
  std::set<std::string> duplicates;
  std::map<std::string, Target> targets;
  std::vector<std::string> targetOrder;
  std::map<std::string, std::string> targetByUnmangled;
  std::set<std::string> ambiguous;
  std::map<std::string, std::set<std::string>> pairs;
  std::set<std::string> linked;

  void define() {
    for (const auto& library : projection.rayLibraries)
      for (const ShaderLibraryFunction& f : library->metadata.functions) {
        auto [it, added] = definitions.try_emplace(f.name, Definition{library.get(), &f});
        // The first definition of a name stays. The same name in a second library is a conflict
        // only if the bytes differ, since equal bytes can be retained twice with different flags.
        if (!added && it->second.library->dxil != library->dxil) duplicates.insert(f.name);
      }
  }

  HRESULT collectTargets() {
    for (std::uint32_t i = 0; i < args.subobjectCount; ++i) {
      const StateSubobjectDesc& s = args.subobjects[i];
      if (s.type != std::uint32_t(orq::StateSubobject::kExportSummary) || !s.description) continue;
      const auto& summary = *static_cast<const ExportSummaryDesc*>(s.description);
      for (std::uint32_t k = 0; k < summary.functionCount && summary.entries; ++k) {
        const ExportSummaryEntry& entry = summary.entries[k];
        // Only exports with no flags and an unmangled name become targets, as the linked library
        // is exported under that name.
        if (entry.flags || !entry.unmangledName || !entry.unmangledName[0]) continue;
        std::string mangled, unmangled;
        if (!exportName(entry.mangledName, mangled) || !exportName(entry.unmangledName, unmangled))
          return E_INVALIDARG;
        auto d = definitions.find(mangled);
        if (d == definitions.end() || duplicates.count(mangled) ||
            !raytracingShaderKind(d->second.function->shaderKind))
          continue;
        const RayLinkLibrary& library = *d->second.library;
        // A shader needs linking if it names dependencies itself. It also does if its library had
        // some before reduction and was either defined by this description or flagged by a summary
        // for this export. An inherited library without such a flag is left alone.
        const bool needsLink = !d->second.function->dependencies.empty() ||
                               (library.hasDependencies && (projection.definedLibraries.count(&library) ||
                                                            library.unresolvedExports.count(mangled)));
        // This must come before the assignment below, after which the name would already be
        // present. A repeated entry replaces the target but keeps its first place in the order.
        if (!targets.count(mangled)) targetOrder.push_back(mangled);
        targets[mangled] = {&d->second, entry.unmangledName, entry.mangledName ? entry.mangledName : L"",
                            needsLink};
        auto [it, added] = targetByUnmangled.try_emplace(unmangled, mangled);
        if (!added && it->second != mangled) ambiguous.insert(unmangled);
      }
    }
    return S_OK;
  }

  // An exact mangled name wins. An unmangled one counts only while it stands for a single target;
  // otherwise the result is null.
  const Target* resolve(const std::string& name, std::string& resolved) const {
    if (auto t = targets.find(name); t != targets.end()) {
      resolved = name;
      return &t->second;
    }
    auto u = targetByUnmangled.find(name);
    if (u == targetByUnmangled.end() || ambiguous.count(name)) return nullptr;
    resolved = u->second;
    return &targets.at(resolved);
  }

  void pairHitGroups() {
    for (const RayLinkHitGroup& group : projection.hitGroups) {
      std::string a, b;
      const Target* intersection = resolve(group.intersection, a);
      const Target* anyHit = resolve(group.anyHit, b);
      if (!intersection || !anyHit || intersection->definition->function->shaderKind != kIntersectionKind ||
          anyHit->definition->function->shaderKind != kAnyHitKind)
        continue;
      // Stored in both directions so that run() reaches the whole set from whichever shader it
      // meets first.
      pairs[a].insert(b);
      pairs[b].insert(a);
    }
  }

  // 0 linked, 1 not linkable, or a failing HRESULT.
  HRESULT link(const std::vector<std::string>& group) {
    // Reversed because names are taken from the back. For group {A, B} with A depending on C and
    // D, the visit goes A, C, D, B, which also fixes the order of the libraries.
    std::vector<std::string> work(group.rbegin(), group.rend());
    std::set<std::string> visited;
    std::vector<const std::vector<std::uint8_t>*> libraries;
    while (!work.empty()) {
      const std::string name = std::move(work.back());
      work.pop_back();
      // Shared or circular dependencies are walked once, which also ends the loop.
      if (!visited.insert(name).second) continue;
      auto d = definitions.find(name);
      if (d == definitions.end() || duplicates.count(name)) return 1;
      auto flags = names.exportFlags.find(name);
      if (flags != names.exportFlags.end() && flags->second &&
          !(flags->second == kResolvedPlainOnly && d->second.function->shaderKind == kPlainFunctionKind))
        return 1;
      const auto* dxil = &d->second.library->dxil;
      if (std::find(libraries.begin(), libraries.end(), dxil) == libraries.end()) libraries.push_back(dxil);
      for (auto it = d->second.function->dependencies.rbegin(); it != d->second.function->dependencies.rend();
           ++it)
        work.push_back(*it);
    }
    std::wstring list;
    std::set<std::wstring> listed;
    std::vector<ExportDesc> exports;
    for (const std::string& name : group) {
      const Target& t = targets.at(name);
      // Two shaders of a group with the same unmangled name can't both be exported from one
      // library, so the group counts as not linkable.
      if (!fitsExportList(t.unmangled) || !listed.insert(t.unmangled).second) return 1;
      if (!list.empty()) list += L';';
      list += t.unmangled;
      // The unmangled name is the export and the mangled one its source. The pointers stay valid
      // through write() because `targets` no longer changes.
      exports.push_back({t.unmangled.c_str(), t.mangled.c_str(), 0});
    }
    std::vector<std::uint8_t> out;
    ShaderLibraryMetadata metadata;
    if (!shaderLibraryLinkVariant(libraries, list.c_str(), out) ||
        !readShaderLibraryMetadata(out.data(), out.size(), metadata) || externalLibraryDependencies(metadata))
      return 1;
    // Each shader must have come out under its mangled name and with its old kind; a successful
    // link alone doesn't show that.
    for (const std::string& name : group) {
      const std::uint32_t kind = targets.at(name).definition->function->shaderKind;
      if (std::none_of(metadata.functions.begin(), metadata.functions.end(),
                       [&](const auto& f) { return f.name == name && f.shaderKind == kind; }))
        return 1;
    }
    // Tested before writing, as the increment would wrap the count to 0. The count rises only
    // after a successful write.
    if (records == ~std::uint32_t(0)) return E_INVALIDARG;
    if (!write(out, std::uint32_t(exports.size()), exports.data())) return E_INVALIDARG;
    ++records;
    return 0;
  }

  HRESULT run() {
    define();
    if (HRESULT hr = collectTargets(); FAILED(hr)) return hr;
    pairHitGroups();
    for (const std::string& name : targetOrder) {
      if (!targets.at(name).needsLink || linked.count(name)) continue;
      std::vector<std::string> group = {name};
      // Indexed because the group grows during the walk. With hit groups (I1, A1) and (I2, A1),
      // starting at I1 gathers I1, A1, I2. Partners join even if they need no link themselves.
      for (std::size_t i = 0; i < group.size(); ++i)
        for (const std::string& partner : pairs[group[i]])
          if (!linked.count(partner) && std::find(group.begin(), group.end(), partner) == group.end())
            group.push_back(partner);
      if (group.size() >= 2) {
        const HRESULT hr = link(group);
        if (FAILED(hr)) return hr;
        if (hr == 0) {
          linked.insert(group.begin(), group.end());
          continue;
        }
      }
      // A group that can't be linked as one falls back to this shader alone, and its partners get
      // their own turn if they need it. The result 1 isn't a failing HRESULT, so it is tested
      // apart and becomes E_NOTIMPL.
      const HRESULT hr = link({name});
      if (FAILED(hr)) return hr;
      if (hr == 1) return E_NOTIMPL;
      linked.insert(name);
    }
    return S_OK;
  }
};

}  // namespace

HRESULT linkRayLibraries(const CreateStateObjectArgs& args, Projection& projection, const LinkNames& names,
                         const LinkedRecordWriter& write, std::uint32_t& records) {
  Linker linker{args, projection, names, write, records, {}, {}, {}, {}, {}, {}, {}, {}};
  return linker.run();
}

}  // namespace orq::ddi
