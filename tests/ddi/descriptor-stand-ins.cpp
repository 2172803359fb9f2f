/*
 * Answers the descriptor lookups and the publication request of command recording from one
 * process-wide registry instead of real heaps. A test fills the registry through the functions in
 * the test namespace, and the driver-side functions read it back, returning false for a handle
 * nobody registered. One mutex guards the whole registry. Its contents outlive a single test, so
 * resetDescriptors has to run between tests that must not see each other's slots.
 */
#include "tests/ddi/descriptor-stand-ins.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace orq::ddi {
namespace {

struct Registry {
  std::mutex mutex;
  // Keyed by handle and heap type together, so a lookup with the wrong type fails even when the
  // handle is known.
  std::map<std::pair<SIZE_T, UINT>, AttachmentDescriptor> attachments;
  std::map<SIZE_T, std::array<std::uint64_t, 3>> views;
  std::vector<std::vector<std::uint64_t>> published;
  HRESULT publication = S_OK;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

bool readAttachment(Device&, SIZE_T handle, UINT heapType, AttachmentDescriptor& out) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.attachments.find({handle, heapType});
  if (it == r.attachments.end()) return false;
  out = it->second;
  return true;
}

bool readResourceDescriptor(Device&, SIZE_T handle, std::uint64_t (&out)[3]) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.views.find(handle);
  if (it == r.views.end()) return false;
  std::copy(it->second.begin(), it->second.end(), out);
  return true;
}

HRESULT publishPendingTypedViews(Device&, const std::vector<std::uint64_t>& heapIds) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The request is recorded before the result is chosen, so a publication set to fail still
  // appears in the list.
  r.published.push_back(heapIds);
  return r.publication;
}

namespace test {

void addAttachment(SIZE_T handle, UINT heapType, const AttachmentDescriptor& slot) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.attachments[{handle, heapType}] = slot;
}

void addResourceDescriptor(SIZE_T handle, const std::uint64_t (&view)[3]) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.views[handle] = {view[0], view[1], view[2]};
}

std::vector<std::vector<std::uint64_t>> publishedHeapLists() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.published;
}

void failPublication(HRESULT result) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.publication = result;
}

void resetDescriptors() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.attachments.clear();
  r.views.clear();
  r.published.clear();
  r.publication = S_OK;
}

}  // namespace test
}  // namespace orq::ddi
