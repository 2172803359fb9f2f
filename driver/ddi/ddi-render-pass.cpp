// Render passes as ordinary records: the clears the beginning accesses ask
// for, one render-target binding, and the resolves of the ending accesses
// recorded when the pass ends. Also the standalone resolves.
#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-recording.h"

namespace orq::ddi {
namespace {

// Access types of render-pass beginnings and endings.
enum AccessType : UINT {
  // Binds its attachment like a preserve does; no clear is recorded for it, only kClear leads to
  // one.
  kDiscard = 0,
  kPreserve = 1,
  kClear = 2,  // an ending of this type resolves
  kNoAccess = 3,
  kPreserveLocalRender = 4,
  kPreserveLocalSrv = 5,
  kPreserveLocalUav = 6,
};
constexpr UINT kResolve = kClear;
// Upper bound for beginning and ending types alike: 6 passes, 7 makes beginRenderPass latch
// E_INVALIDARG.
constexpr UINT kLastAccess = kPreserveLocalUav;

// Render-pass flags.
constexpr UINT kSuspending = 0x2;
constexpr UINT kResuming = 0x4;
constexpr UINT kReadOnlyDepth = 0x8;
constexpr UINT kReadOnlyStencil = 0x10;
// Bits 0 to 4, compared as a maximum, so 0x1F passes and 0x20 is refused.
constexpr UINT kAllFlags = 0x1F;

// Binding bits of the render-pass OMSetRenderTargets record.
constexpr std::uint32_t kDepthBound = 0x1;
constexpr std::uint32_t kStencilBound = 0x2;
constexpr std::uint32_t kDepthReadOnly = 0x4;
constexpr std::uint32_t kStencilReadOnly = 0x8;

// A beginning access that binds its attachment.
bool binds(UINT type) {
  // Leaves out kNoAccess, kPreserveLocalSrv and kPreserveLocalUav. Depth and stencil have one more
  // case, kPreserveLocalSrv with the matching read-only flag, which beginRenderPass adds itself.
  return type == kDiscard || type == kPreserve || type == kClear || type == kPreserveLocalRender;
}

// Collects the resolves an ending access asks for into the list; false when
// the access is malformed or names another resource than the attachment's.
bool collectResolves(CommandList& list, const RenderPassEndingAccess& ending, bool suspending,
                     std::uint64_t attachmentResource) {
  // A suspending pass collects nothing, whatever its ending asks for, and the rest of the ending
  // is then not checked.
  if (suspending || ending.type != kResolve) return true;
  // A count without an array is malformed; a count of zero is accepted and adds no resolve.
  if (ending.subresourceCount && !ending.subresources) return false;
  for (UINT i = 0; i < ending.subresourceCount; ++i) {
    const RenderPassSubresourceParameters& parameters = ending.subresources[i];
    const D3D12_RECT& r = parameters.sourceRect;
    // An all-zero rectangle stands for the whole subresource and is passed on as null, so
    // hasRectangle stays 0. A rectangle of 0, 0, 64, 64 is passed on as it is.
    const bool wholeSubresource = r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0;
    ResolveRegionCommand command;
    // The source is compared by host id with the attachment's resource. Resolves collected before
    // a failing entry stay in pendingResolves, but the caller then leaves the pass unopened and
    // the next beginRenderPass clears them.
    if (!projectResolveRegion(list, ending.destination, parameters.destinationSubresource,
                              parameters.destinationX, parameters.destinationY, ending.source,
                              parameters.sourceSubresource, wholeSubresource ? nullptr : &r,
                              DXGI_FORMAT(ending.format), ending.mode, command) ||
        command.source != attachmentResource)
      return false;
    list.pendingResolves.push_back(command);
  }
  return true;
}

}  // namespace

// Shared by resolveRegion and the render-pass endings. It only fills out and records nothing, so
// an ending's resolve can be checked when the pass begins and recorded when it ends.
bool projectResolveRegion(const CommandList& list, void* destination, UINT destinationSubresource, UINT x,
                          UINT y, void* source, UINT sourceSubresource, const D3D12_RECT* rect,
                          DXGI_FORMAT format, UINT mode, ResolveRegionCommand& out) {
  const Resource* to = resourceOf(destination);
  const Resource* from = resourceOf(source);
  // Checked before out is touched, so a false return leaves out as it was. A null rectangle is
  // valid, and so is an empty one with right equal to left.
  if (!usable(list, to) || !usable(list, from) || (rect && !validRect(*rect))) return false;
  // Zeroes the rectangle and hasRectangle, which are not written below when rect is null.
  out = {};
  out.destination = to->hostId;
  out.destinationSubresource = destinationSubresource;
  out.destinationX = x;
  out.destinationY = y;
  out.source = from->hostId;
  out.sourceSubresource = sourceSubresource;
  if (rect) {
    out.left = rect->left;
    out.top = rect->top;
    out.right = rect->right;
    out.bottom = rect->bottom;
    out.hasRectangle = 1;
  }
  out.format = std::uint32_t(format);
  out.mode = mode;
  return true;
}

void recordResolveRegion(CommandStream& stream, const ResolveRegionCommand& command) {
  // reserveRecord writes the header and putRecord skips the command's own first 8 bytes, so
  // commands waiting in pendingResolves need no header.
  putRecord(reserveRecord(stream, kOpResolveRegion, sizeof command), command);
}

// Checks every attachment and gathers views and resolves first, then records in one go. A rejected
// argument therefore leaves no records of this pass in the stream and the pass unopened.
void beginRenderPass(CommandList* list, UINT count, const void* targetsHandle, const void* depthStencilHandle,
                     UINT flags) {
  constexpr const char* kName = "beginRenderPass";
  if (!list) return;
  const auto* targets = static_cast<const RenderPassRenderTargetDesc*>(targetsHandle);
  const auto* depthStencil = static_cast<const RenderPassDepthStencilDesc*>(depthStencilHandle);
  // The limit of 8 is the size of both binding.views and targetViews. Passes do not nest, and
  // targets may be null only when count is 0.
  if (list->closed || count > 8 || list->renderPassOpen || (count && !targets) || flags > kAllFlags)
    return list->error(E_INVALIDARG, kName, __LINE__);
  // Drops resolves left by an earlier begin that failed after collecting some.
  list->pendingResolves.clear();
  const bool suspending = flags & kSuspending;
  const bool resuming = flags & kResuming;

  RenderTargetBinding binding;
  std::uint64_t targetViews[8] = {};
  AttachmentDescriptor slot;
  for (UINT i = 0; i < count; ++i) {
    const RenderPassRenderTargetDesc& target = targets[i];
    const UINT begin = target.beginning.type, end = target.ending.type;
    if (begin > kLastAccess || end > kLastAccess) return list->error(E_INVALIDARG, kName, __LINE__);
    // An attachment that is neither bound nor resolved plays no part.
    if (!binds(begin) && (suspending || end != kResolve)) continue;
    // The order matters: readAttachment fills slot, and collectResolves compares against
    // slot.resource.
    if (!readAttachment(*list->device, target.descriptor, kRenderTargetHeap, slot) ||
        !collectResolves(*list, target.ending, suspending, slot.resource))
      return list->error(E_INVALIDARG, kName, __LINE__);
    // targetViews keeps the caller's index for the clears, while binding.views is packed. With
    // targets clear, no access, preserve, the third one's view lands in targetViews[2] and
    // binding.views[1], and count is 2.
    targetViews[i] = slot.view;
    if (binds(begin)) binding.views[binding.count++] = slot.view;
  }

  bool depthBound = false, stencilBound = false;
  std::uint64_t depthStencilView = 0;
  if (depthStencil) {
    const UINT depthBegin = depthStencil->depthBeginning.type,
               stencilBegin = depthStencil->stencilBeginning.type;
    const UINT depthEnd = depthStencil->depthEnding.type, stencilEnd = depthStencil->stencilEnding.type;
    if (depthBegin > kLastAccess || stencilBegin > kLastAccess || depthEnd > kLastAccess ||
        stencilEnd > kLastAccess)
      return list->error(E_INVALIDARG, kName, __LINE__);
    // A depth or stencil aspect read as a local shader resource is still bound when its read-only
    // flag is set.
    depthBound = binds(depthBegin) || (depthBegin == kPreserveLocalSrv && (flags & kReadOnlyDepth));
    stencilBound = binds(stencilBegin) || (stencilBegin == kPreserveLocalSrv && (flags & kReadOnlyStencil));
    // An unbound aspect that resolves still needs the descriptor read, because its resolve source
    // is checked against that resource.
    const bool resolveDue = !suspending && (depthEnd == kResolve || stencilEnd == kResolve);
    if (depthBound || stencilBound || resolveDue) {
      if (!readAttachment(*list->device, depthStencil->descriptor, kDepthStencilHeap, slot) ||
          !collectResolves(*list, depthStencil->depthEnding, suspending, slot.resource) ||
          !collectResolves(*list, depthStencil->stencilEnding, suspending, slot.resource))
        return list->error(E_INVALIDARG, kName, __LINE__);
      // Stays 0 when only a resolve needed the descriptor, so the binding names no view.
      if (depthBound || stencilBound) depthStencilView = slot.view;
    }
  }
  // A read-only bit is set only for a bound aspect. With depth cleared, stencil at no access and
  // flags 0x18, the result is 0x1 | 0x4 = 0x5.
  binding.bindingBits = (depthBound ? kDepthBound : 0) | (stencilBound ? kStencilBound : 0) |
                        (depthBound && (flags & kReadOnlyDepth) ? kDepthReadOnly : 0) |
                        (stencilBound && (flags & kReadOnlyStencil) ? kStencilReadOnly : 0);
  binding.depthStencil = depthStencilView;
  binding.depthStencilBound = (binding.bindingBits & (kDepthBound | kStencilBound)) != 0;
  binding.targetsGiven = binding.count != 0;

  list->record(
      [&](CommandStream& stream) {
        // A resuming pass continues where the suspended one stopped: its
        // attachments already hold what the clears wrote.
        if (!resuming) {
          // A clearing target always binds, so its targetViews entry was filled above. No
          // rectangles are passed with the clear.
          for (UINT i = 0; i < count; ++i)
            if (targets[i].beginning.type == kClear)
              recordClearRenderTarget(stream, targetViews[i], targets[i].beginning.clear.color, 0, nullptr);
          if (depthStencil) {
            const bool depthClear = depthStencil->depthBeginning.type == kClear;
            const bool stencilClear = depthStencil->stencilBeginning.type == kClear;
            const float depth = depthClear ? depthStencil->depthBeginning.clear.depthStencil.depth : 0.0f;
            const std::uint32_t stencil =
                stencilClear ? depthStencil->stencilBeginning.clear.depthStencil.stencil : 0;
            // One record clears both aspects: bit 1 is depth, bit 2 is stencil, 3 is both. An
            // aspect that is not cleared passes 0 as its value.
            if (depthClear || stencilClear)
              recordClearDepthStencil(stream, depthStencilView,
                                      (depthClear ? 1u : 0u) | (stencilClear ? 2u : 0u), depth, stencil, 0,
                                      nullptr);
          }
        }
        // Recorded after the clears, and also for a resuming pass or one without attachments.
        recordRenderTargets(stream, binding);
      },
      kName, __LINE__);
  // Set even when record dropped everything on a latched list, so the matching endRenderPass still
  // passes its state check and resets the pass.
  list->renderPassOpen = true;
}

void endRenderPass(CommandList* list) {
  constexpr const char* kName = "endRenderPass";
  if (!list) return;
  if (!list->renderPassOpen || list->closed) return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        // An empty binding replaces the pass's attachments before they are read as resolve
        // sources.
        recordRenderTargets(stream, RenderTargetBinding{});
        // Runs in collection order: render targets by index, then depth, then stencil.
        for (const ResolveRegionCommand& resolve : list->pendingResolves)
          recordResolveRegion(stream, resolve);
      },
      kName, __LINE__);
  // record runs its callback before returning, so the resolves are no longer needed here, whether
  // they were recorded or dropped.
  list->pendingResolves.clear();
  list->renderPassOpen = false;
}

void resolveTexture(CommandList* list, void* destination, UINT destinationSubresource, void* source,
                    UINT sourceSubresource, DXGI_FORMAT format) {
  constexpr const char* kName = "resolveTexture";
  if (!list) return;
  const Resource* to = resourceOf(destination);
  const Resource* from = resourceOf(source);
  if (!usable(*list, to) || !usable(*list, from)) return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        // The leading 0 fills the header slot, which putRecord does not copy.
        const ResolveSubresourceRecord record = {
            0, to->hostId, destinationSubresource, 0, from->hostId, sourceSubresource, std::uint32_t(format)};
        putRecord(reserveRecord(stream, kOpResolveSubresource, sizeof record), record);
      },
      kName, __LINE__);
}

void resolveRegion(CommandList* list, void* destination, UINT destinationSubresource, UINT x, UINT y,
                   void* source, UINT sourceSubresource, const D3D12_RECT* rect, DXGI_FORMAT format,
                   UINT mode) {
  constexpr const char* kName = "resolveRegion";
  if (!list) return;
  ResolveRegionCommand command;
  // The rectangle goes through unchanged, so unlike in a render-pass ending an all-zero one is
  // sent as a rectangle with hasRectangle 1; only null leaves it out.
  if (!projectResolveRegion(*list, destination, destinationSubresource, x, y, source, sourceSubresource, rect,
                            format, mode, command))
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record([&](CommandStream& stream) { recordResolveRegion(stream, command); }, kName, __LINE__);
}

}  // namespace orq::ddi
