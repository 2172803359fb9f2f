// Signature elements as the row passes read and rewrite them.
#include "driver/dxil/passes/signature-rows-internal.h"

#include <array>

namespace orq::ddi::rows {

bool readRowElements(const MetadataIndex& metadata, const EntryPoint& entry, SignatureKind kind,
                     RowElements& elements) {
  std::vector<SignatureElement> signature;
  if (!readSignature(metadata, entry, kind, signature)) return false;
  for (SignatureElement& element : signature) {
    if (element.rows == 0 || element.rows > kSignatureRowLimit || element.columns == 0 ||
        element.columns > kMaxColumns)
      return false;
    RowElement row{std::move(element.node), element.rows, element.columns, std::move(element.elements)};
    if (!elements.emplace(element.id, std::move(row)).second) return false;
  }
  return true;
}

bool isRowValueType(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kTypes = {"float", "half", "i32", "i16", "i64", "double"};
  for (std::string_view known : kTypes)
    if (type == known) return true;
  return false;
}

bool dropDynamicIndexMask(const MetadataIndex& metadata, ModuleEdits& edits, const RowElement& element) {
  if (element.fields.size() != kSignatureFieldCount) return false;
  const std::string& node = element.fields[kSignatureProperties];
  if (node == "null") return true;
  std::vector<std::string> pairs, kept;
  if (!metadata.get(node, pairs) || pairs.size() % 2 != 0) return false;
  for (size_t k = 0; k < pairs.size(); k += 2) {
    std::uint32_t tag = 0;
    if (!value32(pairs[k], tag)) return false;
    // Once every access uses a constant row, the mask would describe
    // indexing the shader no longer does.
    if (tag == numberOf(ElementTag::dynamicIndexMask)) continue;
    kept.push_back(std::move(pairs[k]));
    kept.push_back(std::move(pairs[k + 1]));
  }
  // Other elements may name the same properties node: the element gets a
  // node of its own rather than an edit of the shared one.
  std::vector<std::string> fields = element.fields;
  if (kept.empty()) {
    fields[kSignatureProperties] = "null";
  } else {
    fields[kSignatureProperties] = edits.add(kept);
    if (fields[kSignatureProperties].empty()) return false;
  }
  edits.set(element.node, fields);
  return true;
}

}  // namespace orq::ddi::rows
