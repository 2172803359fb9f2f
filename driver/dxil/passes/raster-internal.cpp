// The former raster kit's remaining names, forwarding to the toolkit.
#include "driver/dxil/passes/raster-internal.h"

#include "driver/dxil/driver-constants.h"
#include "driver/dxil/module-ranges.h"

namespace orq::ddi {

namespace {

// The editor addDriverConstants writes through: metadata into the model,
// types and declarations into the caller's texts, once each.
struct TextDeclarations {
  ModuleText& model;
  std::string_view input;
  std::string& types;
  std::string& declarations;

  bool get(std::string_view name, std::vector<std::string>& elements) const {
    return model.get(name, elements);
  }
  void set(const std::string& name, const std::vector<std::string>& elements) { model.set(name, elements); }
  std::string add(const std::vector<std::string>& elements) { return model.add(elements); }
  void defineType(std::string_view type, std::string_view body) {
    // The search covers the module's text and the types gathered so far, so a second request for
    // the same type adds nothing. A module that already defines the type keeps its own body;
    // `body` is not compared with it.
    if (contains(input, std::string(type) + " = type") || contains(types, std::string(type) + " = type"))
      return;
    types.append(type).append(" = type ").append(body).push_back('\n');
  }
  void declare(std::string_view function, const std::string& declaration) {
    if (contains(input, std::string(function) + "(")) return;
    declarations.append(declaration).push_back('\n');
  }
};

}  // namespace

// The test is a plain text search. The "(" after the name keeps a longer name that merely begins
// with `function` from counting as present, and a call to the function counts as much as a
// declaration of it.
void declareOnce(std::string& declarations, std::string_view input, std::string_view function,
                 std::string_view signature) {
  if (contains(input, std::string(function) + "(")) return;
  declarations += "declare ";
  declarations += signature;
  declarations += '\n';
}

bool insertionPoints(const ModuleText& model, size_t& typesAt, size_t& declarationsAt) {
  ModuleLayout layout;
  // The line count is one past the last valid line, so it stands for a missing position: it is
  // what the caller sees when the layout does not read, and the closing comparison rejects it.
  typesAt = declarationsAt = model.lines.size();
  if (!readLayout(model, layout)) return false;
  typesAt = layout.firstGlobal;
  declarationsAt = layout.firstMetadata;
  return typesAt < model.lines.size() && declarationsAt < model.lines.size();
}

bool driverConstantLoad(ModuleText& model, std::vector<std::string>& entry, std::string_view input,
                        const std::string& prefix, std::string_view name, uint32_t space, uint32_t dwords,
                        uint32_t minor, std::string& types, std::string& declarations, std::string& code,
                        std::string& data, uint32_t row) {
  ModuleResources resources;
  // The field count is checked first because the resource item is taken from `entry` by index
  // below.
  if (entry.size() != kEntryFieldCount || !readResources(MetadataIndex(model), resources)) return false;
  // Types and declarations gather in local texts, so a failure leaves the caller's `types`,
  // `declarations`, `code` and `data` as they were. Metadata takes another path: the editor writes
  // it straight into the model.
  std::string addedTypes, addedDeclarations;
  TextDeclarations editor{model, input, addedTypes, addedDeclarations};
  DriverConstantLoad load;
  const DriverConstantBuffer buffer{name, static_cast<int32_t>(space), dwords};
  if (!addDriverConstants(editor, resources, entry[kEntryResources], buffer, prefix, minor, row, load))
    return false;
  types = std::move(addedTypes);
  declarations += addedDeclarations;
  code += load.code;
  data = load.data;
  return true;
}

}  // namespace orq::ddi
