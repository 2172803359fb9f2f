; The dx.op functions a shader calls, for running it on the CPU under the
; JIT harness. They are written in IR because the dx.op return records
; (%dx.types.ResRet.f32 and the like) are first-class aggregates that no C
; function can return; what needs bookkeeping (bindings, bounds, atomics,
; the lanes of a wave, barriers, the input and output tables) is left to the
; interpreter's host functions @orq.interp.*, which work on the calling
; lane's state. Operations the runtime does not model call
; @orq.interp.unsupported with their opcode, which fails the run.

%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.CBufRet.f32 = type { float, float, float, float }
%dx.types.CBufRet.i32 = type { i32, i32, i32, i32 }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.fouri32 = type { i32, i32, i32, i32 }
%dx.types.Dimensions = type { i32, i32, i32, i32 }

; Host functions. Kinds of systemValue: 0 thread id, 1 group id, 2 thread id
; in group, 3 flattened thread id in group, 4 lane index, 5 lane count. load
; and store take the dx.op opcode that chooses the addressing (68 buffer, 139
; raw buffer, 59 constant-buffer row); emit takes 1 emit, 2 cut, 3 both.
declare i32 @orq.interp.systemValue(i32, i32)
declare i8* @orq.interp.handle(i32, i32, i32, i32)
declare void @orq.interp.annotate(i8*, i32, i32)
declare void @orq.interp.load(i8*, i32, i32, i32, i32, i32*)
declare void @orq.interp.dimensions(i8*, i32, i32*)
declare void @orq.interp.store(i8*, i32, i32, i32, i32, i32, i32, i32, i32)
declare i32 @orq.interp.atomic(i8*, i32, i32, i32, i32, i32, i32)
declare i64 @orq.interp.atomic64(i8*, i32, i32, i32, i32, i64, i64)
declare i32 @orq.interp.loadInput(i32, i32, i32, i32)
declare void @orq.interp.storeOutput(i32, i32, i32, i32)
declare i32 @orq.interp.tempReg(i32, i32, i32)
declare void @orq.interp.discard()
declare void @orq.interp.barrier(i32)
declare void @orq.interp.emit(i32, i32)
declare i32 @orq.interp.wave(i32, i32, i32, i32, i32, i32)
declare void @orq.interp.laneMask(i32, i32, i32*)
declare void @orq.interp.unsupported(i32)

declare float @llvm.fabs.f32(float)
declare float @llvm.sqrt.f32(float)
declare float @llvm.floor.f32(float)
declare float @llvm.ceil.f32(float)
declare float @llvm.trunc.f32(float)
declare float @llvm.rint.f32(float)
declare float @llvm.exp2.f32(float)
declare float @llvm.log2.f32(float)
declare float @llvm.sin.f32(float)
declare float @llvm.cos.f32(float)
declare float @llvm.maxnum.f32(float, float)
declare float @llvm.minnum.f32(float, float)
declare float @llvm.fma.f32(float, float, float)
declare float @tanf(float)
declare i32 @llvm.ctpop.i32(i32)
declare i32 @llvm.bitreverse.i32(i32)
declare i32 @llvm.cttz.i32(i32, i1)
declare i32 @llvm.ctlz.i32(i32, i1)

; ---------------------------------------------------------------------------
; System values.

define i32 @dx.op.threadId.i32(i32 %op, i32 %component) {
  %v = call i32 @orq.interp.systemValue(i32 0, i32 %component)
  ret i32 %v
}

define i32 @dx.op.groupId.i32(i32 %op, i32 %component) {
  %v = call i32 @orq.interp.systemValue(i32 1, i32 %component)
  ret i32 %v
}

define i32 @dx.op.threadIdInGroup.i32(i32 %op, i32 %component) {
  %v = call i32 @orq.interp.systemValue(i32 2, i32 %component)
  ret i32 %v
}

define i32 @dx.op.flattenedThreadIdInGroup.i32(i32 %op) {
  %v = call i32 @orq.interp.systemValue(i32 3, i32 0)
  ret i32 %v
}

; ---------------------------------------------------------------------------
; Handles: a handle holds the interpreter's record of the bound buffer.

define %dx.types.Handle @dx.op.createHandle(i32 %op, i8 %class, i32 %range, i32 %index, i1 %nonUniform) {
  %c = zext i8 %class to i32
  %p = call i8* @orq.interp.handle(i32 0, i32 %c, i32 %range, i32 %index)
  %h = insertvalue %dx.types.Handle undef, i8* %p, 0
  ret %dx.types.Handle %h
}

define %dx.types.Handle @dx.op.createHandleFromBinding(i32 %op, %dx.types.ResBind %bind, i32 %index, i1 %nonUniform) {
  %class8 = extractvalue %dx.types.ResBind %bind, 3
  %class = zext i8 %class8 to i32
  %space = extractvalue %dx.types.ResBind %bind, 2
  %p = call i8* @orq.interp.handle(i32 1, i32 %class, i32 %space, i32 %index)
  %h = insertvalue %dx.types.Handle undef, i8* %p, 0
  ret %dx.types.Handle %h
}

define %dx.types.Handle @dx.op.annotateHandle(i32 %op, %dx.types.Handle %h, %dx.types.ResourceProperties %props) {
  %p = extractvalue %dx.types.Handle %h, 0
  %kind = extractvalue %dx.types.ResourceProperties %props, 0
  %stride = extractvalue %dx.types.ResourceProperties %props, 1
  call void @orq.interp.annotate(i8* %p, i32 %kind, i32 %stride)
  ret %dx.types.Handle %h
}

; ---------------------------------------------------------------------------
; Buffer, raw-buffer and constant-buffer loads: the host fills four words and
; a status word.

define internal void @load(%dx.types.Handle %h, i32 %op, i32 %index, i32 %offset, i32 %mask, [5 x i32]* %words) {
  %p = extractvalue %dx.types.Handle %h, 0
  %w = getelementptr [5 x i32], [5 x i32]* %words, i32 0, i32 0
  call void @orq.interp.load(i8* %p, i32 %op, i32 %index, i32 %offset, i32 %mask, i32* %w)
  ret void
}

define internal %dx.types.ResRet.i32 @resRetI32([5 x i32]* %words) {
  %a = load [5 x i32], [5 x i32]* %words
  %w0 = extractvalue [5 x i32] %a, 0
  %w1 = extractvalue [5 x i32] %a, 1
  %w2 = extractvalue [5 x i32] %a, 2
  %w3 = extractvalue [5 x i32] %a, 3
  %w4 = extractvalue [5 x i32] %a, 4
  %r0 = insertvalue %dx.types.ResRet.i32 undef, i32 %w0, 0
  %r1 = insertvalue %dx.types.ResRet.i32 %r0, i32 %w1, 1
  %r2 = insertvalue %dx.types.ResRet.i32 %r1, i32 %w2, 2
  %r3 = insertvalue %dx.types.ResRet.i32 %r2, i32 %w3, 3
  %r4 = insertvalue %dx.types.ResRet.i32 %r3, i32 %w4, 4
  ret %dx.types.ResRet.i32 %r4
}

define internal %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words) {
  %a = load [5 x i32], [5 x i32]* %words
  %w0 = extractvalue [5 x i32] %a, 0
  %w1 = extractvalue [5 x i32] %a, 1
  %w2 = extractvalue [5 x i32] %a, 2
  %w3 = extractvalue [5 x i32] %a, 3
  %w4 = extractvalue [5 x i32] %a, 4
  %f0 = bitcast i32 %w0 to float
  %f1 = bitcast i32 %w1 to float
  %f2 = bitcast i32 %w2 to float
  %f3 = bitcast i32 %w3 to float
  %r0 = insertvalue %dx.types.ResRet.f32 undef, float %f0, 0
  %r1 = insertvalue %dx.types.ResRet.f32 %r0, float %f1, 1
  %r2 = insertvalue %dx.types.ResRet.f32 %r1, float %f2, 2
  %r3 = insertvalue %dx.types.ResRet.f32 %r2, float %f3, 3
  %r4 = insertvalue %dx.types.ResRet.f32 %r3, i32 %w4, 4
  ret %dx.types.ResRet.f32 %r4
}

define %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset) {
  %words = alloca [5 x i32]
  call void @load(%dx.types.Handle %h, i32 68, i32 %index, i32 %offset, i32 15, [5 x i32]* %words)
  %r = call %dx.types.ResRet.i32 @resRetI32([5 x i32]* %words)
  ret %dx.types.ResRet.i32 %r
}

define %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset) {
  %words = alloca [5 x i32]
  call void @load(%dx.types.Handle %h, i32 68, i32 %index, i32 %offset, i32 15, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i8 %mask, i32 %alignment) {
  %words = alloca [5 x i32]
  %m = zext i8 %mask to i32
  call void @load(%dx.types.Handle %h, i32 139, i32 %index, i32 %offset, i32 %m, [5 x i32]* %words)
  %r = call %dx.types.ResRet.i32 @resRetI32([5 x i32]* %words)
  ret %dx.types.ResRet.i32 %r
}

define %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i8 %mask, i32 %alignment) {
  %words = alloca [5 x i32]
  %m = zext i8 %mask to i32
  call void @load(%dx.types.Handle %h, i32 139, i32 %index, i32 %offset, i32 %m, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.CBufRet.i32 @dx.op.cbufferLoadLegacy.i32(i32 %op, %dx.types.Handle %h, i32 %row) {
  %words = alloca [5 x i32]
  call void @load(%dx.types.Handle %h, i32 59, i32 %row, i32 0, i32 15, [5 x i32]* %words)
  %a = load [5 x i32], [5 x i32]* %words
  %w0 = extractvalue [5 x i32] %a, 0
  %w1 = extractvalue [5 x i32] %a, 1
  %w2 = extractvalue [5 x i32] %a, 2
  %w3 = extractvalue [5 x i32] %a, 3
  %r0 = insertvalue %dx.types.CBufRet.i32 undef, i32 %w0, 0
  %r1 = insertvalue %dx.types.CBufRet.i32 %r0, i32 %w1, 1
  %r2 = insertvalue %dx.types.CBufRet.i32 %r1, i32 %w2, 2
  %r3 = insertvalue %dx.types.CBufRet.i32 %r2, i32 %w3, 3
  ret %dx.types.CBufRet.i32 %r3
}

define %dx.types.CBufRet.f32 @dx.op.cbufferLoadLegacy.f32(i32 %op, %dx.types.Handle %h, i32 %row) {
  %words = alloca [5 x i32]
  call void @load(%dx.types.Handle %h, i32 59, i32 %row, i32 0, i32 15, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  %f0 = extractvalue %dx.types.ResRet.f32 %r, 0
  %f1 = extractvalue %dx.types.ResRet.f32 %r, 1
  %f2 = extractvalue %dx.types.ResRet.f32 %r, 2
  %f3 = extractvalue %dx.types.ResRet.f32 %r, 3
  %r0 = insertvalue %dx.types.CBufRet.f32 undef, float %f0, 0
  %r1 = insertvalue %dx.types.CBufRet.f32 %r0, float %f1, 1
  %r2 = insertvalue %dx.types.CBufRet.f32 %r1, float %f2, 2
  %r3 = insertvalue %dx.types.CBufRet.f32 %r2, float %f3, 3
  ret %dx.types.CBufRet.f32 %r3
}

; The dimensions of a buffer: its element count (bytes of a raw buffer); of
; a texture: its extent at the mip level and the mip count.
define %dx.types.Dimensions @dx.op.getDimensions(i32 %op, %dx.types.Handle %h, i32 %mip) {
  %p = extractvalue %dx.types.Handle %h, 0
  %words = alloca [4 x i32]
  %w = getelementptr [4 x i32], [4 x i32]* %words, i32 0, i32 0
  call void @orq.interp.dimensions(i8* %p, i32 %mip, i32* %w)
  %a = load [4 x i32], [4 x i32]* %words
  %w0 = extractvalue [4 x i32] %a, 0
  %w1 = extractvalue [4 x i32] %a, 1
  %w2 = extractvalue [4 x i32] %a, 2
  %w3 = extractvalue [4 x i32] %a, 3
  %r0 = insertvalue %dx.types.Dimensions undef, i32 %w0, 0
  %r1 = insertvalue %dx.types.Dimensions %r0, i32 %w1, 1
  %r2 = insertvalue %dx.types.Dimensions %r1, i32 %w2, 2
  %r3 = insertvalue %dx.types.Dimensions %r2, i32 %w3, 3
  ret %dx.types.Dimensions %r3
}

; ---------------------------------------------------------------------------
; Stores: the host writes the components the mask names.

define void @dx.op.bufferStore.i32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i8 %mask) {
  %p = extractvalue %dx.types.Handle %h, 0
  %m = zext i8 %mask to i32
  call void @orq.interp.store(i8* %p, i32 68, i32 %index, i32 %offset, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i32 %m)
  ret void
}

define void @dx.op.bufferStore.f32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, float %f0, float %f1, float %f2, float %f3, i8 %mask) {
  %v0 = bitcast float %f0 to i32
  %v1 = bitcast float %f1 to i32
  %v2 = bitcast float %f2 to i32
  %v3 = bitcast float %f3 to i32
  call void @dx.op.bufferStore.i32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i8 %mask)
  ret void
}

define void @dx.op.rawBufferStore.i32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i8 %mask, i32 %alignment) {
  %p = extractvalue %dx.types.Handle %h, 0
  %m = zext i8 %mask to i32
  call void @orq.interp.store(i8* %p, i32 139, i32 %index, i32 %offset, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i32 %m)
  ret void
}

define void @dx.op.rawBufferStore.f32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, float %f0, float %f1, float %f2, float %f3, i8 %mask, i32 %alignment) {
  %v0 = bitcast float %f0 to i32
  %v1 = bitcast float %f1 to i32
  %v2 = bitcast float %f2 to i32
  %v3 = bitcast float %f3 to i32
  call void @dx.op.rawBufferStore.i32(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i8 %mask, i32 %alignment)
  ret void
}

; ---------------------------------------------------------------------------
; Atomics on 32- and 64-bit words; the compare-exchange is atomic operation 9.

define i32 @dx.op.atomicBinOp.i32(i32 %op, %dx.types.Handle %h, i32 %atomicOp, i32 %a0, i32 %a1, i32 %a2, i32 %value) {
  %p = extractvalue %dx.types.Handle %h, 0
  %old = call i32 @orq.interp.atomic(i8* %p, i32 %atomicOp, i32 %a0, i32 %a1, i32 %a2, i32 %value, i32 0)
  ret i32 %old
}

define i32 @dx.op.atomicCompareExchange.i32(i32 %op, %dx.types.Handle %h, i32 %a0, i32 %a1, i32 %a2, i32 %compare, i32 %value) {
  %p = extractvalue %dx.types.Handle %h, 0
  %old = call i32 @orq.interp.atomic(i8* %p, i32 9, i32 %a0, i32 %a1, i32 %a2, i32 %value, i32 %compare)
  ret i32 %old
}

define i64 @dx.op.atomicBinOp.i64(i32 %op, %dx.types.Handle %h, i32 %atomicOp, i32 %a0, i32 %a1, i32 %a2, i64 %value) {
  %p = extractvalue %dx.types.Handle %h, 0
  %old = call i64 @orq.interp.atomic64(i8* %p, i32 %atomicOp, i32 %a0, i32 %a1, i32 %a2, i64 %value, i64 0)
  ret i64 %old
}

define i64 @dx.op.atomicCompareExchange.i64(i32 %op, %dx.types.Handle %h, i32 %a0, i32 %a1, i32 %a2, i64 %compare, i64 %value) {
  %p = extractvalue %dx.types.Handle %h, 0
  %old = call i64 @orq.interp.atomic64(i8* %p, i32 9, i32 %a0, i32 %a1, i32 %a2, i64 %value, i64 %compare)
  ret i64 %old
}

; ---------------------------------------------------------------------------
; Signature tables, temporary registers, discard, barriers and emits.

define float @dx.op.loadInput.f32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %vertex) {
  %c = zext i8 %column to i32
  %bits = call i32 @orq.interp.loadInput(i32 %element, i32 %row, i32 %c, i32 %vertex)
  %v = bitcast i32 %bits to float
  ret float %v
}

define i32 @dx.op.loadInput.i32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %vertex) {
  %c = zext i8 %column to i32
  %bits = call i32 @orq.interp.loadInput(i32 %element, i32 %row, i32 %c, i32 %vertex)
  ret i32 %bits
}

define void @dx.op.storeOutput.f32(i32 %op, i32 %element, i32 %row, i8 %column, float %value) {
  %c = zext i8 %column to i32
  %bits = bitcast float %value to i32
  call void @orq.interp.storeOutput(i32 %element, i32 %row, i32 %c, i32 %bits)
  ret void
}

define void @dx.op.storeOutput.i32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %value) {
  %c = zext i8 %column to i32
  call void @orq.interp.storeOutput(i32 %element, i32 %row, i32 %c, i32 %value)
  ret void
}

; Without samples to interpolate between, the centroid is the input itself.
define float @dx.op.evalCentroid.f32(i32 %op, i32 %element, i32 %row, i8 %column) {
  %v = call float @dx.op.loadInput.f32(i32 4, i32 %element, i32 %row, i8 %column, i32 undef)
  ret float %v
}

define i32 @dx.op.tempRegLoad.i32(i32 %op, i32 %index) {
  %v = call i32 @orq.interp.tempReg(i32 0, i32 %index, i32 0)
  ret i32 %v
}

define float @dx.op.tempRegLoad.f32(i32 %op, i32 %index) {
  %bits = call i32 @orq.interp.tempReg(i32 0, i32 %index, i32 0)
  %v = bitcast i32 %bits to float
  ret float %v
}

define void @dx.op.tempRegStore.i32(i32 %op, i32 %index, i32 %value) {
  %ignored = call i32 @orq.interp.tempReg(i32 1, i32 %index, i32 %value)
  ret void
}

define void @dx.op.tempRegStore.f32(i32 %op, i32 %index, float %value) {
  %bits = bitcast float %value to i32
  %ignored = call i32 @orq.interp.tempReg(i32 1, i32 %index, i32 %bits)
  ret void
}

define void @dx.op.discard(i32 %op, i1 %condition) {
  br i1 %condition, label %discard, label %keep
discard:
  call void @orq.interp.discard()
  br label %keep
keep:
  ret void
}

define void @dx.op.barrier(i32 %op, i32 %flags) {
  call void @orq.interp.barrier(i32 %flags)
  ret void
}

define void @dx.op.emitStream(i32 %op, i8 %stream) {
  %s = zext i8 %stream to i32
  call void @orq.interp.emit(i32 %s, i32 1)
  ret void
}

define void @dx.op.cutStream(i32 %op, i8 %stream) {
  %s = zext i8 %stream to i32
  call void @orq.interp.emit(i32 %s, i32 2)
  ret void
}

define void @dx.op.emitThenCutStream(i32 %op, i8 %stream) {
  %s = zext i8 %stream to i32
  call void @orq.interp.emit(i32 %s, i32 3)
  ret void
}

; A geometry invocation's primitive id is its place in the run.
define i32 @dx.op.primitiveID.i32(i32 %op) {
  %id = call i32 @orq.interp.systemValue(i32 0, i32 0)
  ret i32 %id
}

; ---------------------------------------------------------------------------
; Mesh outputs: kept in the interpreter's mesh table (kind 0 vertex
; outputs, 1 primitive outputs, 2 vertex indices by corner, 3 the output
; counts), so that a test can see what a mesh shader wrote.

declare void @orq.interp.meshOutput(i32, i32, i32, i32, i32, i32)

define void @dx.op.setMeshOutputCounts(i32 %op, i32 %vertices, i32 %primitives) {
  call void @orq.interp.meshOutput(i32 3, i32 0, i32 0, i32 0, i32 %vertices, i32 0)
  call void @orq.interp.meshOutput(i32 3, i32 0, i32 0, i32 1, i32 %primitives, i32 0)
  ret void
}

define void @dx.op.emitIndices(i32 %op, i32 %primitive, i32 %v0, i32 %v1, i32 %v2) {
  call void @orq.interp.meshOutput(i32 2, i32 0, i32 0, i32 0, i32 %v0, i32 %primitive)
  call void @orq.interp.meshOutput(i32 2, i32 0, i32 0, i32 1, i32 %v1, i32 %primitive)
  call void @orq.interp.meshOutput(i32 2, i32 0, i32 0, i32 2, i32 %v2, i32 %primitive)
  ret void
}

define void @dx.op.storeVertexOutput.f32(i32 %op, i32 %element, i32 %row, i8 %column, float %value, i32 %vertex) {
  %c = zext i8 %column to i32
  %bits = bitcast float %value to i32
  call void @orq.interp.meshOutput(i32 0, i32 %element, i32 %row, i32 %c, i32 %bits, i32 %vertex)
  ret void
}

define void @dx.op.storeVertexOutput.i32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %value, i32 %vertex) {
  %c = zext i8 %column to i32
  call void @orq.interp.meshOutput(i32 0, i32 %element, i32 %row, i32 %c, i32 %value, i32 %vertex)
  ret void
}

define void @dx.op.storePrimitiveOutput.f32(i32 %op, i32 %element, i32 %row, i8 %column, float %value, i32 %primitive) {
  %c = zext i8 %column to i32
  %bits = bitcast float %value to i32
  call void @orq.interp.meshOutput(i32 1, i32 %element, i32 %row, i32 %c, i32 %bits, i32 %primitive)
  ret void
}

define void @dx.op.storePrimitiveOutput.i32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %value, i32 %primitive) {
  %c = zext i8 %column to i32
  call void @orq.interp.meshOutput(i32 1, i32 %element, i32 %row, i32 %c, i32 %value, i32 %primitive)
  ret void
}

; ---------------------------------------------------------------------------
; Float and integer intrinsics, chosen by opcode as DXIL numbers them.

define float @dx.op.unary.f32(i32 %op, float %x) {
  switch i32 %op, label %other [
    i32 6, label %fabs
    i32 7, label %saturate
    i32 12, label %cos
    i32 13, label %sin
    i32 14, label %tan
    i32 20, label %htan
    i32 21, label %exp
    i32 22, label %frc
    i32 23, label %log
    i32 24, label %sqrt
    i32 25, label %rsqrt
    i32 26, label %roundne
    i32 27, label %roundni
    i32 28, label %roundpi
    i32 29, label %roundz
    i32 83, label %quad
    i32 84, label %quad
    i32 85, label %quad
    i32 86, label %quad
  ]
quad:
  %quad.bits = bitcast float %x to i32
  %quad.r = call i32 @orq.interp.wave(i32 %op, i32 0, i32 0, i32 1, i32 %quad.bits, i32 0)
  %quad.v = bitcast i32 %quad.r to float
  ret float %quad.v
fabs:
  %fabs.v = call float @llvm.fabs.f32(float %x)
  ret float %fabs.v
saturate:
  %saturate.low = call float @llvm.maxnum.f32(float %x, float 0.0)
  %saturate.v = call float @llvm.minnum.f32(float %saturate.low, float 1.0)
  ret float %saturate.v
cos:
  %cos.v = call float @llvm.cos.f32(float %x)
  ret float %cos.v
sin:
  %sin.v = call float @llvm.sin.f32(float %x)
  ret float %sin.v
tan:
  %tan.v = call float @tanf(float %x)
  ret float %tan.v
htan:
  %htan.v = call float @htanNative(float %x)
  ret float %htan.v
exp:
  %exp.v = call float @llvm.exp2.f32(float %x)
  ret float %exp.v
frc:
  %frc.floor = call float @llvm.floor.f32(float %x)
  %frc.v = fsub float %x, %frc.floor
  ret float %frc.v
log:
  %log.v = call float @llvm.log2.f32(float %x)
  ret float %log.v
sqrt:
  %sqrt.v = call float @llvm.sqrt.f32(float %x)
  ret float %sqrt.v
rsqrt:
  %rsqrt.root = call float @llvm.sqrt.f32(float %x)
  %rsqrt.v = fdiv float 1.0, %rsqrt.root
  ret float %rsqrt.v
roundne:
  %roundne.v = call float @llvm.rint.f32(float %x)
  ret float %roundne.v
roundni:
  %roundni.v = call float @llvm.floor.f32(float %x)
  ret float %roundni.v
roundpi:
  %roundpi.v = call float @llvm.ceil.f32(float %x)
  ret float %roundpi.v
roundz:
  %roundz.v = call float @llvm.trunc.f32(float %x)
  ret float %roundz.v
other:
  call void @orq.interp.unsupported(i32 %op)
  ret float 0.0
}

define i1 @dx.op.isSpecialFloat.f32(i32 %op, float %x) {
  %abs = call float @llvm.fabs.f32(float %x)
  switch i32 %op, label %other [
    i32 8, label %nan
    i32 9, label %inf
    i32 10, label %finite
    i32 11, label %normal
  ]
nan:
  %nan.v = fcmp uno float %x, %x
  ret i1 %nan.v
inf:
  %inf.v = fcmp oeq float %abs, 0x7FF0000000000000
  ret i1 %inf.v
finite:
  %finite.v = fcmp olt float %abs, 0x7FF0000000000000
  ret i1 %finite.v
normal:
  %normal.big = fcmp oge float %abs, 0x3810000000000000
  %normal.finite = fcmp olt float %abs, 0x7FF0000000000000
  %normal.v = and i1 %normal.big, %normal.finite
  ret i1 %normal.v
other:
  call void @orq.interp.unsupported(i32 %op)
  ret i1 false
}

define i32 @dx.op.unaryBits.i32(i32 %op, i32 %x) {
  switch i32 %op, label %other [
    i32 30, label %bfrev
    i32 31, label %countbits
    i32 32, label %firstbitlo
    i32 33, label %firstbithi
    i32 34, label %firstbitshi
  ]
bfrev:
  %bfrev.v = call i32 @llvm.bitreverse.i32(i32 %x)
  ret i32 %bfrev.v
countbits:
  %countbits.v = call i32 @llvm.ctpop.i32(i32 %x)
  ret i32 %countbits.v
firstbitlo:
  %firstbitlo.zero = icmp eq i32 %x, 0
  %firstbitlo.tz = call i32 @llvm.cttz.i32(i32 %x, i1 false)
  %firstbitlo.v = select i1 %firstbitlo.zero, i32 -1, i32 %firstbitlo.tz
  ret i32 %firstbitlo.v
firstbithi:
  %firstbithi.v = call i32 @firstbitHigh32(i32 %x)
  ret i32 %firstbithi.v
firstbitshi:
  %firstbitshi.negative = icmp slt i32 %x, 0
  %firstbitshi.inverted = xor i32 %x, -1
  %firstbitshi.magnitude = select i1 %firstbitshi.negative, i32 %firstbitshi.inverted, i32 %x
  %firstbitshi.v = call i32 @firstbitHigh32(i32 %firstbitshi.magnitude)
  ret i32 %firstbitshi.v
other:
  call void @orq.interp.unsupported(i32 %op)
  ret i32 0
}

define float @dx.op.binary.f32(i32 %op, float %a, float %b) {
  switch i32 %op, label %other [
    i32 35, label %fmax
    i32 36, label %fmin
  ]
fmax:
  %fmax.v = call float @llvm.maxnum.f32(float %a, float %b)
  ret float %fmax.v
fmin:
  %fmin.v = call float @llvm.minnum.f32(float %a, float %b)
  ret float %fmin.v
other:
  call void @orq.interp.unsupported(i32 %op)
  ret float 0.0
}

define i32 @dx.op.binary.i32(i32 %op, i32 %a, i32 %b) {
  switch i32 %op, label %other [
    i32 37, label %imax
    i32 38, label %imin
    i32 39, label %umax
    i32 40, label %umin
  ]
imax:
  %imax.c = icmp sgt i32 %a, %b
  %imax.v = select i1 %imax.c, i32 %a, i32 %b
  ret i32 %imax.v
imin:
  %imin.c = icmp slt i32 %a, %b
  %imin.v = select i1 %imin.c, i32 %a, i32 %b
  ret i32 %imin.v
umax:
  %umax.c = icmp ugt i32 %a, %b
  %umax.v = select i1 %umax.c, i32 %a, i32 %b
  ret i32 %umax.v
umin:
  %umin.c = icmp ult i32 %a, %b
  %umin.v = select i1 %umin.c, i32 %a, i32 %b
  ret i32 %umin.v
other:
  call void @orq.interp.unsupported(i32 %op)
  ret i32 0
}

define float @dx.op.tertiary.f32(i32 %op, float %a, float %b, float %c) {
  switch i32 %op, label %other [
    i32 46, label %fmad
    i32 47, label %fma
  ]
fmad:
  %fmad.product = fmul float %a, %b
  %fmad.v = fadd float %fmad.product, %c
  ret float %fmad.v
fma:
  %fma.v = call float @llvm.fma.f32(float %a, float %b, float %c)
  ret float %fma.v
other:
  call void @orq.interp.unsupported(i32 %op)
  ret float 0.0
}

define i32 @dx.op.tertiary.i32(i32 %op, i32 %a, i32 %b, i32 %c) {
  switch i32 %op, label %other [
    i32 48, label %mad
    i32 49, label %mad
  ]
mad:
  %mad.product = mul i32 %a, %b
  %mad.v = add i32 %mad.product, %c
  ret i32 %mad.v
other:
  call void @orq.interp.unsupported(i32 %op)
  ret i32 0
}

define float @dx.op.dot2.f32(i32 %op, float %a0, float %a1, float %b0, float %b1) {
  %p0 = fmul float %a0, %b0
  %p1 = fmul float %a1, %b1
  %s = fadd float %p0, %p1
  ret float %s
}

define float @dx.op.dot3.f32(i32 %op, float %a0, float %a1, float %a2, float %b0, float %b1, float %b2) {
  %p0 = fmul float %a0, %b0
  %p1 = fmul float %a1, %b1
  %p2 = fmul float %a2, %b2
  %s0 = fadd float %p0, %p1
  %s = fadd float %s0, %p2
  ret float %s
}

define float @dx.op.dot4.f32(i32 %op, float %a0, float %a1, float %a2, float %a3, float %b0, float %b1, float %b2, float %b3) {
  %p0 = fmul float %a0, %b0
  %p1 = fmul float %a1, %b1
  %p2 = fmul float %a2, %b2
  %p3 = fmul float %a3, %b3
  %s0 = fadd float %p0, %p1
  %s1 = fadd float %s0, %p2
  %s = fadd float %s1, %p3
  ret float %s
}

; ---------------------------------------------------------------------------
; Wave operations over the lanes of the calling lane's wave. The host takes
; the dx.op opcode, the operation and sign operands, whether the value is a
; float (1) or an i1 (2), the value's bits and a lane index.

define i1 @dx.op.waveIsFirstLane(i32 %op) {
  %r = call i32 @orq.interp.wave(i32 110, i32 0, i32 0, i32 0, i32 0, i32 0)
  %b = trunc i32 %r to i1
  ret i1 %b
}

define i32 @dx.op.waveGetLaneIndex(i32 %op) {
  %v = call i32 @orq.interp.systemValue(i32 4, i32 0)
  ret i32 %v
}

define i32 @dx.op.waveGetLaneCount(i32 %op) {
  %v = call i32 @orq.interp.systemValue(i32 5, i32 0)
  ret i32 %v
}

define i1 @dx.op.waveAnyTrue(i32 %op, i1 %x) {
  %bits = zext i1 %x to i32
  %r = call i32 @orq.interp.wave(i32 113, i32 0, i32 0, i32 2, i32 %bits, i32 0)
  %b = trunc i32 %r to i1
  ret i1 %b
}

define i1 @dx.op.waveAllTrue(i32 %op, i1 %x) {
  %bits = zext i1 %x to i32
  %r = call i32 @orq.interp.wave(i32 114, i32 0, i32 0, i32 2, i32 %bits, i32 0)
  %b = trunc i32 %r to i1
  ret i1 %b
}

; The mask of the lanes whose value is set (match 0) or equals this lane's
; (match 1), as four words.
define internal %dx.types.fouri32 @laneMask(i32 %value, i32 %match) {
  %words = alloca [4 x i32]
  %w = getelementptr [4 x i32], [4 x i32]* %words, i32 0, i32 0
  call void @orq.interp.laneMask(i32 %value, i32 %match, i32* %w)
  %a = load [4 x i32], [4 x i32]* %words
  %w0 = extractvalue [4 x i32] %a, 0
  %w1 = extractvalue [4 x i32] %a, 1
  %w2 = extractvalue [4 x i32] %a, 2
  %w3 = extractvalue [4 x i32] %a, 3
  %r0 = insertvalue %dx.types.fouri32 undef, i32 %w0, 0
  %r1 = insertvalue %dx.types.fouri32 %r0, i32 %w1, 1
  %r2 = insertvalue %dx.types.fouri32 %r1, i32 %w2, 2
  %r3 = insertvalue %dx.types.fouri32 %r2, i32 %w3, 3
  ret %dx.types.fouri32 %r3
}

define %dx.types.fouri32 @dx.op.waveActiveBallot(i32 %op, i1 %x) {
  %bits = zext i1 %x to i32
  %r = call %dx.types.fouri32 @laneMask(i32 %bits, i32 0)
  ret %dx.types.fouri32 %r
}

define %dx.types.fouri32 @dx.op.waveMatch.i32(i32 %op, i32 %x) {
  %r = call %dx.types.fouri32 @laneMask(i32 %x, i32 1)
  ret %dx.types.fouri32 %r
}

define i32 @dx.op.waveReadLaneAt.i32(i32 %op, i32 %x, i32 %lane) {
  %r = call i32 @orq.interp.wave(i32 117, i32 0, i32 0, i32 0, i32 %x, i32 %lane)
  ret i32 %r
}

define float @dx.op.waveReadLaneAt.f32(i32 %op, float %x, i32 %lane) {
  %bits = bitcast float %x to i32
  %r = call i32 @orq.interp.wave(i32 117, i32 0, i32 0, i32 1, i32 %bits, i32 %lane)
  %v = bitcast i32 %r to float
  ret float %v
}

define i32 @dx.op.waveReadLaneFirst.i32(i32 %op, i32 %x) {
  %r = call i32 @orq.interp.wave(i32 118, i32 0, i32 0, i32 0, i32 %x, i32 0)
  ret i32 %r
}

define float @dx.op.waveReadLaneFirst.f32(i32 %op, float %x) {
  %bits = bitcast float %x to i32
  %r = call i32 @orq.interp.wave(i32 118, i32 0, i32 0, i32 1, i32 %bits, i32 0)
  %v = bitcast i32 %r to float
  ret float %v
}

define i1 @dx.op.waveActiveAllEqual.i32(i32 %op, i32 %x) {
  %r = call i32 @orq.interp.wave(i32 115, i32 0, i32 0, i32 0, i32 %x, i32 0)
  %b = trunc i32 %r to i1
  ret i1 %b
}

define i1 @dx.op.waveActiveAllEqual.f32(i32 %op, float %x) {
  %bits = bitcast float %x to i32
  %r = call i32 @orq.interp.wave(i32 115, i32 0, i32 0, i32 1, i32 %bits, i32 0)
  %b = trunc i32 %r to i1
  ret i1 %b
}

define i32 @dx.op.waveActiveOp.i32(i32 %op, i32 %x, i8 %kind, i8 %sign) {
  %k = zext i8 %kind to i32
  %s = zext i8 %sign to i32
  %r = call i32 @orq.interp.wave(i32 119, i32 %k, i32 %s, i32 0, i32 %x, i32 0)
  ret i32 %r
}

define float @dx.op.waveActiveOp.f32(i32 %op, float %x, i8 %kind, i8 %sign) {
  %k = zext i8 %kind to i32
  %s = zext i8 %sign to i32
  %bits = bitcast float %x to i32
  %r = call i32 @orq.interp.wave(i32 119, i32 %k, i32 %s, i32 1, i32 %bits, i32 0)
  %v = bitcast i32 %r to float
  ret float %v
}

define i32 @dx.op.waveActiveBit.i32(i32 %op, i32 %x, i8 %kind) {
  %k = zext i8 %kind to i32
  %r = call i32 @orq.interp.wave(i32 120, i32 %k, i32 0, i32 0, i32 %x, i32 0)
  ret i32 %r
}

define i32 @dx.op.wavePrefixOp.i32(i32 %op, i32 %x, i8 %kind, i8 %sign) {
  %k = zext i8 %kind to i32
  %s = zext i8 %sign to i32
  %r = call i32 @orq.interp.wave(i32 121, i32 %k, i32 %s, i32 0, i32 %x, i32 0)
  ret i32 %r
}

define float @dx.op.wavePrefixOp.f32(i32 %op, float %x, i8 %kind, i8 %sign) {
  %k = zext i8 %kind to i32
  %s = zext i8 %sign to i32
  %bits = bitcast float %x to i32
  %r = call i32 @orq.interp.wave(i32 121, i32 %k, i32 %s, i32 1, i32 %bits, i32 0)
  %v = bitcast i32 %r to float
  ret float %v
}

define i32 @dx.op.waveAllOp(i32 %op, i1 %x) {
  %bits = zext i1 %x to i32
  %r = call i32 @orq.interp.wave(i32 135, i32 0, i32 0, i32 2, i32 %bits, i32 0)
  ret i32 %r
}

define i32 @dx.op.wavePrefixOp(i32 %op, i1 %x) {
  %bits = zext i1 %x to i32
  %r = call i32 @orq.interp.wave(i32 136, i32 0, i32 0, i32 2, i32 %bits, i32 0)
  ret i32 %r
}

; ---------------------------------------------------------------------------
; View instancing: an invocation's view index is its input at element
; 0xFFFFFFFF, row 0, column 0 (kViewIdSlot), an element no signature has.

define i32 @dx.op.viewID.i32(i32 %op) {
  %v = call i32 @orq.interp.loadInput(i32 -1, i32 0, i32 0, i32 0)
  ret i32 %v
}

; ---------------------------------------------------------------------------
; Rasterizer state: the host's coverage mask is the input at element
; 0xFFFFFFFE, row 0, column 0 (kCoverageSlot); the position of sample s the
; floats at element 0xFFFFFFFD, row s, columns 0 and 1 (kSamplePositionElement).

%dx.types.SamplePos = type { float, float }

define i32 @dx.op.coverage.i32(i32 %op) {
  %v = call i32 @orq.interp.loadInput(i32 -2, i32 0, i32 0, i32 0)
  ret i32 %v
}

define %dx.types.SamplePos @dx.op.renderTargetGetSamplePosition(i32 %op, i32 %sample) {
  %xbits = call i32 @orq.interp.loadInput(i32 -3, i32 %sample, i32 0, i32 0)
  %ybits = call i32 @orq.interp.loadInput(i32 -3, i32 %sample, i32 1, i32 0)
  %x = bitcast i32 %xbits to float
  %y = bitcast i32 %ybits to float
  %p.x = insertvalue %dx.types.SamplePos undef, float %x, 0
  %p = insertvalue %dx.types.SamplePos %p.x, float %y, 1
  ret %dx.types.SamplePos %p
}

; ---------------------------------------------------------------------------
; Per-sample execution and evaluation at an offset. A per-sample
; invocation's sample index is its input at element 0xFFFFFFFC, row 0,
; column 0 (kSampleIndexSlot). An interpolated input holds its value at the
; pixel centre; across the pixel it moves by a gradient per pixel that the
; invocation may supply, the float bits at element 0xFFFFFFFB (along x) or
; 0xFFFFFFFA (along y), row the input's element, column 4 * its row + its
; column (gradientSlot). At (dx, dy) pixels from the centre it evaluates to
; value + gx * dx + gy * dy, multiplied and added in that order in float;
; an input given no gradient reads its value everywhere. evalSnapped takes
; offsets in 1/16 pixel of which, as on the GPU, the low four bits count,
; signed (-8 to 7); evalSampleIndex evaluates at the position of sample s
; (kSamplePositionElement).

define i32 @dx.op.sampleIndex.i32(i32 %op) {
  %v = call i32 @orq.interp.loadInput(i32 -4, i32 0, i32 0, i32 0)
  ret i32 %v
}

define internal float @evaluateAt(i32 %element, i32 %row, i8 %column, float %dx, float %dy) {
  %v = call float @dx.op.loadInput.f32(i32 4, i32 %element, i32 %row, i8 %column, i32 undef)
  %c = zext i8 %column to i32
  %rows = shl i32 %row, 2
  %at = add i32 %rows, %c
  %gxbits = call i32 @orq.interp.loadInput(i32 -5, i32 %element, i32 %at, i32 0)
  %gybits = call i32 @orq.interp.loadInput(i32 -6, i32 %element, i32 %at, i32 0)
  %given = or i32 %gxbits, %gybits
  %flat = icmp eq i32 %given, 0
  %gx = bitcast i32 %gxbits to float
  %gy = bitcast i32 %gybits to float
  %x = fmul float %gx, %dx
  %vx = fadd float %v, %x
  %y = fmul float %gy, %dy
  %moved = fadd float %vx, %y
  %r = select i1 %flat, float %v, float %moved
  ret float %r
}

define float @dx.op.evalSnapped.f32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %ox, i32 %oy) {
  %xhigh = shl i32 %ox, 28
  %xsixteenths = ashr i32 %xhigh, 28
  %yhigh = shl i32 %oy, 28
  %ysixteenths = ashr i32 %yhigh, 28
  %xf = sitofp i32 %xsixteenths to float
  %yf = sitofp i32 %ysixteenths to float
  %dx = fmul float %xf, 6.250000e-02
  %dy = fmul float %yf, 6.250000e-02
  %v = call float @evaluateAt(i32 %element, i32 %row, i8 %column, float %dx, float %dy)
  ret float %v
}

define float @dx.op.evalSampleIndex.f32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %sample) {
  %p = call %dx.types.SamplePos @dx.op.renderTargetGetSamplePosition(i32 76, i32 %sample)
  %dx = extractvalue %dx.types.SamplePos %p, 0
  %dy = extractvalue %dx.types.SamplePos %p, 1
  %v = call float @evaluateAt(i32 %element, i32 %row, i8 %column, float %dx, float %dy)
  ret float %v
}

; ---------------------------------------------------------------------------
; Doubles: min/max, fused multiply-add, raw-buffer loads and stores of 64-bit
; components (two words each, low word first), and the moves between a
; double and its two words. A 64-bit access spans 32 bytes; the host tells
; whether the next 16 of them follow in the offset (structured buffers) or
; in the index (raw buffers).

%dx.types.ResRet.f64 = type { double, double, double, double, i32 }
%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }
%dx.types.splitdouble = type { i32, i32 }

declare i32 @orq.interp.structured(i8*)
declare double @llvm.fma.f64(double, double, double)

; FMax (35) and FMin (36): a NaN operand gives the other one, and -0 orders
; below +0.
define double @dx.op.binary.f64(i32 %op, double %a, double %b) {
  %ai = bitcast double %a to i64
  %bi = bitcast double %b to i64
  %aNegative = icmp slt i64 %ai, 0
  %bNegative = icmp slt i64 %bi, 0
  %less = fcmp olt double %a, %b
  %equal = fcmp oeq double %a, %b
  %bPositive = xor i1 %bNegative, true
  %zeroLess = and i1 %aNegative, %bPositive
  %tieLess = and i1 %equal, %zeroLess
  %aBelow = or i1 %less, %tieLess
  %isMax = icmp eq i32 %op, 35
  %isMin = icmp eq i32 %op, 36
  %known = or i1 %isMax, %isMin
  br i1 %known, label %choose, label %unsupported
choose:
  %maxPick = select i1 %aBelow, double %b, double %a
  %minPick = select i1 %aBelow, double %a, double %b
  %pick = select i1 %isMax, double %maxPick, double %minPick
  %aNaN = fcmp uno double %a, %a
  %bNaN = fcmp uno double %b, %b
  %bChecked = select i1 %bNaN, double %a, double %pick
  %r = select i1 %aNaN, double %b, double %bChecked
  ret double %r
unsupported:
  call void @orq.interp.unsupported(i32 %op)
  ret double 0.0
}

; Mad (46) and Fma (47) on doubles, both rounded once.
define double @dx.op.tertiary.f64(i32 %op, double %a, double %b, double %c) {
  %isMad = icmp eq i32 %op, 46
  %isFma = icmp eq i32 %op, 47
  %known = or i1 %isMad, %isFma
  br i1 %known, label %fused, label %unsupported
fused:
  %r = call double @llvm.fma.f64(double %a, double %b, double %c)
  ret double %r
unsupported:
  call void @orq.interp.unsupported(i32 %op)
  ret double 0.0
}

define internal i64 @wordPair([5 x i32]* %words, i32 %low) {
  %high = add i32 %low, 1
  %lp = getelementptr [5 x i32], [5 x i32]* %words, i32 0, i32 %low
  %hp = getelementptr [5 x i32], [5 x i32]* %words, i32 0, i32 %high
  %l = load i32, i32* %lp
  %h = load i32, i32* %hp
  %lw = zext i32 %l to i64
  %hw = zext i32 %h to i64
  %hs = shl i64 %hw, 32
  %v = or i64 %lw, %hs
  ret i64 %v
}

define %dx.types.ResRet.i64 @dx.op.rawBufferLoad.i64(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i8 %mask, i32 %alignment) {
  %p = extractvalue %dx.types.Handle %h, 0
  %structured = call i32 @orq.interp.structured(i8* %p)
  %inOffset = icmp ne i32 %structured, 0
  %index16 = add i32 %index, 16
  %offset16 = add i32 %offset, 16
  %nextIndex = select i1 %inOffset, i32 %index, i32 %index16
  %nextOffset = select i1 %inOffset, i32 %offset16, i32 %offset
  %first = alloca [5 x i32]
  %second = alloca [5 x i32]
  call void @load(%dx.types.Handle %h, i32 139, i32 %index, i32 %offset, i32 15, [5 x i32]* %first)
  call void @load(%dx.types.Handle %h, i32 139, i32 %nextIndex, i32 %nextOffset, i32 15, [5 x i32]* %second)
  %v0 = call i64 @wordPair([5 x i32]* %first, i32 0)
  %v1 = call i64 @wordPair([5 x i32]* %first, i32 2)
  %v2 = call i64 @wordPair([5 x i32]* %second, i32 0)
  %v3 = call i64 @wordPair([5 x i32]* %second, i32 2)
  %sp = getelementptr [5 x i32], [5 x i32]* %first, i32 0, i32 4
  %status = load i32, i32* %sp
  %r0 = insertvalue %dx.types.ResRet.i64 undef, i64 %v0, 0
  %r1 = insertvalue %dx.types.ResRet.i64 %r0, i64 %v1, 1
  %r2 = insertvalue %dx.types.ResRet.i64 %r1, i64 %v2, 2
  %r3 = insertvalue %dx.types.ResRet.i64 %r2, i64 %v3, 3
  %r4 = insertvalue %dx.types.ResRet.i64 %r3, i32 %status, 4
  ret %dx.types.ResRet.i64 %r4
}

define %dx.types.ResRet.f64 @dx.op.rawBufferLoad.f64(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i8 %mask, i32 %alignment) {
  %l = call %dx.types.ResRet.i64 @dx.op.rawBufferLoad.i64(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i8 %mask, i32 %alignment)
  %i0 = extractvalue %dx.types.ResRet.i64 %l, 0
  %i1 = extractvalue %dx.types.ResRet.i64 %l, 1
  %i2 = extractvalue %dx.types.ResRet.i64 %l, 2
  %i3 = extractvalue %dx.types.ResRet.i64 %l, 3
  %status = extractvalue %dx.types.ResRet.i64 %l, 4
  %d0 = bitcast i64 %i0 to double
  %d1 = bitcast i64 %i1 to double
  %d2 = bitcast i64 %i2 to double
  %d3 = bitcast i64 %i3 to double
  %r0 = insertvalue %dx.types.ResRet.f64 undef, double %d0, 0
  %r1 = insertvalue %dx.types.ResRet.f64 %r0, double %d1, 1
  %r2 = insertvalue %dx.types.ResRet.f64 %r1, double %d2, 2
  %r3 = insertvalue %dx.types.ResRet.f64 %r2, double %d3, 3
  %r4 = insertvalue %dx.types.ResRet.f64 %r3, i32 %status, 4
  ret %dx.types.ResRet.f64 %r4
}

; Component c of the mask names words 2c and 2c + 1.
define internal i32 @wordMask(i32 %mask) {
  %c0 = and i32 %mask, 1
  %c1 = and i32 %mask, 2
  %w0 = mul i32 %c0, 3
  %w1 = mul i32 %c1, 6
  %m = or i32 %w0, %w1
  ret i32 %m
}

define void @dx.op.rawBufferStore.i64(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i64 %v0, i64 %v1, i64 %v2, i64 %v3, i8 %mask, i32 %alignment) {
  %p = extractvalue %dx.types.Handle %h, 0
  %structured = call i32 @orq.interp.structured(i8* %p)
  %inOffset = icmp ne i32 %structured, 0
  %index16 = add i32 %index, 16
  %offset16 = add i32 %offset, 16
  %nextIndex = select i1 %inOffset, i32 %index, i32 %index16
  %nextOffset = select i1 %inOffset, i32 %offset16, i32 %offset
  %m = zext i8 %mask to i32
  %firstMask = call i32 @wordMask(i32 %m)
  %upper = lshr i32 %m, 2
  %secondMask = call i32 @wordMask(i32 %upper)
  %l0 = trunc i64 %v0 to i32
  %s0 = lshr i64 %v0, 32
  %h0 = trunc i64 %s0 to i32
  %l1 = trunc i64 %v1 to i32
  %s1 = lshr i64 %v1, 32
  %h1 = trunc i64 %s1 to i32
  %l2 = trunc i64 %v2 to i32
  %s2 = lshr i64 %v2, 32
  %h2 = trunc i64 %s2 to i32
  %l3 = trunc i64 %v3 to i32
  %s3 = lshr i64 %v3, 32
  %h3 = trunc i64 %s3 to i32
  call void @orq.interp.store(i8* %p, i32 139, i32 %index, i32 %offset, i32 %l0, i32 %h0, i32 %l1, i32 %h1, i32 %firstMask)
  call void @orq.interp.store(i8* %p, i32 139, i32 %nextIndex, i32 %nextOffset, i32 %l2, i32 %h2, i32 %l3, i32 %h3, i32 %secondMask)
  ret void
}

define void @dx.op.rawBufferStore.f64(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, double %d0, double %d1, double %d2, double %d3, i8 %mask, i32 %alignment) {
  %v0 = bitcast double %d0 to i64
  %v1 = bitcast double %d1 to i64
  %v2 = bitcast double %d2 to i64
  %v3 = bitcast double %d3 to i64
  call void @dx.op.rawBufferStore.i64(i32 %op, %dx.types.Handle %h, i32 %index, i32 %offset, i64 %v0, i64 %v1, i64 %v2, i64 %v3, i8 %mask, i32 %alignment)
  ret void
}

define double @dx.op.makeDouble.f64(i32 %op, i32 %low, i32 %high) {
  %l = zext i32 %low to i64
  %h = zext i32 %high to i64
  %hs = shl i64 %h, 32
  %v = or i64 %l, %hs
  %d = bitcast i64 %v to double
  ret double %d
}

define %dx.types.splitdouble @dx.op.splitDouble.f64(i32 %op, double %x) {
  %v = bitcast double %x to i64
  %l = trunc i64 %v to i32
  %s = lshr i64 %v, 32
  %h = trunc i64 %s to i32
  %r0 = insertvalue %dx.types.splitdouble undef, i32 %l, 0
  %r1 = insertvalue %dx.types.splitdouble %r0, i32 %h, 1
  ret %dx.types.splitdouble %r1
}

; ---------------------------------------------------------------------------
; Carry and borrow, bit scans of 16-bit values, Htan, 64-bit wave operations
; and level-of-detail queries.

%dx.types.i32c = type { i32, i1 }

declare i16 @llvm.ctpop.i16(i16)
declare i16 @llvm.cttz.i16(i16, i1)
declare i16 @llvm.ctlz.i16(i16, i1)
declare i64 @orq.interp.wave64(i32, i32, i64)
declare float @orq.interp.lod(i8*, i8*, i32, float, float, float, float, float, float, float, float, float)

define %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32 %op, i32 %a, i32 %b) {
  switch i32 %op, label %other [
    i32 44, label %uaddc
    i32 45, label %usubb
  ]
uaddc:
  %uaddc.sum = add i32 %a, %b
  %uaddc.carry = icmp ult i32 %uaddc.sum, %a
  %uaddc.r0 = insertvalue %dx.types.i32c undef, i32 %uaddc.sum, 0
  %uaddc.r = insertvalue %dx.types.i32c %uaddc.r0, i1 %uaddc.carry, 1
  ret %dx.types.i32c %uaddc.r
usubb:
  %usubb.difference = sub i32 %a, %b
  %usubb.borrow = icmp ult i32 %a, %b
  %usubb.r0 = insertvalue %dx.types.i32c undef, i32 %usubb.difference, 0
  %usubb.r = insertvalue %dx.types.i32c %usubb.r0, i1 %usubb.borrow, 1
  ret %dx.types.i32c %usubb.r
other:
  call void @orq.interp.unsupported(i32 %op)
  ret %dx.types.i32c zeroinitializer
}

; FirstbitHi counts from the most significant bit; no bit set gives -1.
define internal i32 @firstbitHigh32(i32 %x) {
  %zero = icmp eq i32 %x, 0
  %count = call i32 @llvm.ctlz.i32(i32 %x, i1 false)
  %v = select i1 %zero, i32 -1, i32 %count
  ret i32 %v
}

define i32 @dx.op.unaryBits.i16(i32 %op, i16 %x) {
  %zero = icmp eq i16 %x, 0
  switch i32 %op, label %other [
    i32 31, label %countbits
    i32 32, label %firstbitlo
    i32 33, label %firstbithi
    i32 34, label %firstbitshi
  ]
countbits:
  %countbits.n = call i16 @llvm.ctpop.i16(i16 %x)
  %countbits.v = zext i16 %countbits.n to i32
  ret i32 %countbits.v
firstbitlo:
  %firstbitlo.n = call i16 @llvm.cttz.i16(i16 %x, i1 false)
  %firstbitlo.wide = zext i16 %firstbitlo.n to i32
  %firstbitlo.v = select i1 %zero, i32 -1, i32 %firstbitlo.wide
  ret i32 %firstbitlo.v
firstbithi:
  %firstbithi.n = call i16 @llvm.ctlz.i16(i16 %x, i1 false)
  %firstbithi.wide = zext i16 %firstbithi.n to i32
  %firstbithi.v = select i1 %zero, i32 -1, i32 %firstbithi.wide
  ret i32 %firstbithi.v
firstbitshi:
  %firstbitshi.negative = icmp slt i16 %x, 0
  %firstbitshi.inverted = xor i16 %x, -1
  %firstbitshi.magnitude = select i1 %firstbitshi.negative, i16 %firstbitshi.inverted, i16 %x
  %firstbitshi.none = icmp eq i16 %firstbitshi.magnitude, 0
  %firstbitshi.n = call i16 @llvm.ctlz.i16(i16 %firstbitshi.magnitude, i1 false)
  %firstbitshi.wide = zext i16 %firstbitshi.n to i32
  %firstbitshi.v = select i1 %firstbitshi.none, i32 -1, i32 %firstbitshi.wide
  ret i32 %firstbitshi.v
other:
  call void @orq.interp.unsupported(i32 %op)
  ret i32 0
}

; Htan as GPUs often compute it, (e^2x - 1) / (e^2x + 1) through exp2: it is
; wrong where the IEEE result is special (+infinity and large inputs give
; NaN, -0 gives +0), which the transcendental legalization must mend.
define internal float @htanNative(float %x) {
  %scaled = fmul float %x, 0x4007154760000000
  %e = call float @llvm.exp2.f32(float %scaled)
  %numerator = fsub float %e, 1.0
  %denominator = fadd float %e, 1.0
  %v = fdiv float %numerator, %denominator
  ret float %v
}

define half @dx.op.unary.f16(i32 %op, half %x) {
  switch i32 %op, label %other [
    i32 20, label %htan
  ]
htan:
  %wide = fpext half %x to float
  %htan.wide = call float @htanNative(float %wide)
  %htan.v = fptrunc float %htan.wide to half
  ret half %htan.v
other:
  call void @orq.interp.unsupported(i32 %op)
  ret half 0.0
}

; WaveActiveOp on i64: sum, product, minimum or maximum (kind 0 to 3),
; signed when the sign operand is 0.
define i64 @dx.op.waveActiveOp.i64(i32 %op, i64 %x, i8 %kind, i8 %sign) {
  %k = zext i8 %kind to i32
  %s = zext i8 %sign to i32
  %r = call i64 @orq.interp.wave64(i32 %k, i32 %s, i64 %x)
  ret i64 %r
}

; A LOD query takes the coarse derivatives of its coordinates over the quad;
; the host applies the sampler's rules to the texture.
define float @dx.op.calculateLOD.f32(i32 %op, %dx.types.Handle %texture, %dx.types.Handle %sampler, float %c0, float %c1, float %c2, i1 %clamped) {
  %x0 = call float @dx.op.unary.f32(i32 83, float %c0)
  %y0 = call float @dx.op.unary.f32(i32 84, float %c0)
  %x1 = call float @dx.op.unary.f32(i32 83, float %c1)
  %y1 = call float @dx.op.unary.f32(i32 84, float %c1)
  %x2 = call float @dx.op.unary.f32(i32 83, float %c2)
  %y2 = call float @dx.op.unary.f32(i32 84, float %c2)
  %t = extractvalue %dx.types.Handle %texture, 0
  %s = extractvalue %dx.types.Handle %sampler, 0
  %c = zext i1 %clamped to i32
  %lod = call float @orq.interp.lod(i8* %t, i8* %s, i32 %c, float %c0, float %c1, float %c2, float %x0, float %y0, float %x1, float %y1, float %x2, float %y2)
  ret float %lod
}

; ---------------------------------------------------------------------------
; Texture loads: the texel at a mip (the sample of a multisample texture),
; with the status word of its tile.

declare void @orq.interp.textureLoad(i8*, i32, i32, i32, i32, i32, i32, i32, i32*)

define %dx.types.ResRet.i32 @dx.op.textureLoad.i32(i32 %op, %dx.types.Handle %h, i32 %mip, i32 %x, i32 %y, i32 %z, i32 %o0, i32 %o1, i32 %o2) {
  %p = extractvalue %dx.types.Handle %h, 0
  %words = alloca [5 x i32]
  %w = getelementptr [5 x i32], [5 x i32]* %words, i32 0, i32 0
  call void @orq.interp.textureLoad(i8* %p, i32 %mip, i32 %x, i32 %y, i32 %z, i32 %o0, i32 %o1, i32 %o2, i32* %w)
  %r = call %dx.types.ResRet.i32 @resRetI32([5 x i32]* %words)
  ret %dx.types.ResRet.i32 %r
}

define %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32 %op, %dx.types.Handle %h, i32 %mip, i32 %x, i32 %y, i32 %z, i32 %o0, i32 %o1, i32 %o2) {
  %p = extractvalue %dx.types.Handle %h, 0
  %words = alloca [5 x i32]
  %w = getelementptr [5 x i32], [5 x i32]* %words, i32 0, i32 0
  call void @orq.interp.textureLoad(i8* %p, i32 %mip, i32 %x, i32 %y, i32 %z, i32 %o0, i32 %o1, i32 %o2, i32* %w)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

; ---------------------------------------------------------------------------
; Sampling, gathers and LOD queries: the host's reference sampler answers
; them (a binding without a texture answers level samples and gathers on the
; legacy texel model). Operands travel in one array: coordinates 0-3, ddx
; 4-6, ddy 7-9, LOD 10, bias 11, clamp 12, comparison value 13; an operand
; the call leaves undef arrives as the interpreter's absent value.

declare void @orq.interp.sample(i8*, i8*, i32, float*, i32, i32, i32, i32*)
declare void @orq.interp.gather(i8*, i8*, i32, float*, i32, i32, i32, i32*)

define internal void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 %op, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float %lod, float %bias, float %clamp, float %cmp, [5 x i32]* %words) {
  %operands = alloca [14 x float]
  %slot0 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 0
  store float %c0, float* %slot0
  %slot1 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 1
  store float %c1, float* %slot1
  %slot2 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 2
  store float %c2, float* %slot2
  %slot3 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 3
  store float %c3, float* %slot3
  %slot4 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 4
  store float %dx0, float* %slot4
  %slot5 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 5
  store float %dx1, float* %slot5
  %slot6 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 6
  store float %dx2, float* %slot6
  %slot7 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 7
  store float %dy0, float* %slot7
  %slot8 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 8
  store float %dy1, float* %slot8
  %slot9 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 9
  store float %dy2, float* %slot9
  %slot10 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 10
  store float %lod, float* %slot10
  %slot11 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 11
  store float %bias, float* %slot11
  %slot12 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 12
  store float %clamp, float* %slot12
  %slot13 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 13
  store float %cmp, float* %slot13
  %tp = extractvalue %dx.types.Handle %t, 0
  %sp = extractvalue %dx.types.Handle %s, 0
  %w = getelementptr [5 x i32], [5 x i32]* %words, i32 0, i32 0
  call void @orq.interp.sample(i8* %tp, i8* %sp, i32 %op, float* %slot0, i32 %o0, i32 %o1, i32 %o2, i32* %w)
  ret void
}

define %dx.types.ResRet.f32 @dx.op.sample.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %clamp) {
  %dx0 = call float @dx.op.unary.f32(i32 83, float %c0)
  %dy0 = call float @dx.op.unary.f32(i32 84, float %c0)
  %dx1 = call float @dx.op.unary.f32(i32 83, float %c1)
  %dy1 = call float @dx.op.unary.f32(i32 84, float %c1)
  %dx2 = call float @dx.op.unary.f32(i32 83, float %c2)
  %dy2 = call float @dx.op.unary.f32(i32 84, float %c2)
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 60, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float 0.0, float 0.0, float %clamp, float 0.0, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.ResRet.f32 @dx.op.sampleBias.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %bias, float %clamp) {
  %dx0 = call float @dx.op.unary.f32(i32 83, float %c0)
  %dy0 = call float @dx.op.unary.f32(i32 84, float %c0)
  %dx1 = call float @dx.op.unary.f32(i32 83, float %c1)
  %dy1 = call float @dx.op.unary.f32(i32 84, float %c1)
  %dx2 = call float @dx.op.unary.f32(i32 83, float %c2)
  %dy2 = call float @dx.op.unary.f32(i32 84, float %c2)
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 61, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float 0.0, float %bias, float %clamp, float 0.0, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %lod) {
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 62, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float %lod, float 0.0, float 0.0, float 0.0, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

; An integer level sample (shader model 6.7) reads the texel words as the
; float one does; only point filters are defined for integer textures.
define %dx.types.ResRet.i32 @dx.op.sampleLevel.i32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %lod) {
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 62, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float %lod, float 0.0, float 0.0, float 0.0, [5 x i32]* %words)
  %r = call %dx.types.ResRet.i32 @resRetI32([5 x i32]* %words)
  ret %dx.types.ResRet.i32 %r
}

define %dx.types.ResRet.f32 @dx.op.sampleGrad.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float %clamp) {
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 63, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float 0.0, float 0.0, float %clamp, float 0.0, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.ResRet.f32 @dx.op.sampleCmp.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %clamp) {
  %dx0 = call float @dx.op.unary.f32(i32 83, float %c0)
  %dy0 = call float @dx.op.unary.f32(i32 84, float %c0)
  %dx1 = call float @dx.op.unary.f32(i32 83, float %c1)
  %dy1 = call float @dx.op.unary.f32(i32 84, float %c1)
  %dx2 = call float @dx.op.unary.f32(i32 83, float %c2)
  %dy2 = call float @dx.op.unary.f32(i32 84, float %c2)
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 64, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float 0.0, float 0.0, float %clamp, float %cmp, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.ResRet.f32 @dx.op.sampleCmpLevelZero.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp) {
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 65, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float %cmp, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.ResRet.f32 @dx.op.sampleCmpLevel.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %lod) {
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 224, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float %lod, float 0.0, float 0.0, float %cmp, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.ResRet.f32 @dx.op.sampleCmpGrad.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float %clamp) {
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 254, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float 0.0, float 0.0, float %clamp, float %cmp, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.ResRet.f32 @dx.op.sampleCmpBias.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %bias, float %clamp) {
  %dx0 = call float @dx.op.unary.f32(i32 83, float %c0)
  %dy0 = call float @dx.op.unary.f32(i32 84, float %c0)
  %dx1 = call float @dx.op.unary.f32(i32 83, float %c1)
  %dy1 = call float @dx.op.unary.f32(i32 84, float %c1)
  %dx2 = call float @dx.op.unary.f32(i32 83, float %c2)
  %dy2 = call float @dx.op.unary.f32(i32 84, float %c2)
  %words = alloca [5 x i32]
  call void @sampleWords(%dx.types.Handle %t, %dx.types.Handle %s, i32 255, i32 %o0, i32 %o1, i32 %o2, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float 0.0, float %bias, float %clamp, float %cmp, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define internal void @gather(%dx.types.Handle %t, %dx.types.Handle %s, i32 %op, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float %cmp, [5 x i32]* %words) {
  %operands = alloca [14 x float]
  %slot0 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 0
  store float %c0, float* %slot0
  %slot1 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 1
  store float %c1, float* %slot1
  %slot2 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 2
  store float %c2, float* %slot2
  %slot3 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 3
  store float %c3, float* %slot3
  %slot4 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 4
  store float 0.0, float* %slot4
  %slot5 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 5
  store float 0.0, float* %slot5
  %slot6 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 6
  store float 0.0, float* %slot6
  %slot7 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 7
  store float 0.0, float* %slot7
  %slot8 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 8
  store float 0.0, float* %slot8
  %slot9 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 9
  store float 0.0, float* %slot9
  %slot10 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 10
  store float 0.0, float* %slot10
  %slot11 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 11
  store float 0.0, float* %slot11
  %slot12 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 12
  store float 0.0, float* %slot12
  %slot13 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 13
  store float %cmp, float* %slot13
  %tp = extractvalue %dx.types.Handle %t, 0
  %sp = extractvalue %dx.types.Handle %s, 0
  %w = getelementptr [5 x i32], [5 x i32]* %words, i32 0, i32 0
  call void @orq.interp.gather(i8* %tp, i8* %sp, i32 %op, float* %slot0, i32 %o0, i32 %o1, i32 %channel, i32* %w)
  ret void
}

define %dx.types.ResRet.i32 @dx.op.textureGather.i32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel) {
  %words = alloca [5 x i32]
  call void @gather(%dx.types.Handle %t, %dx.types.Handle %s, i32 73, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float 0.0, [5 x i32]* %words)
  %r = call %dx.types.ResRet.i32 @resRetI32([5 x i32]* %words)
  ret %dx.types.ResRet.i32 %r
}

define %dx.types.ResRet.i32 @dx.op.textureGatherCmp.i32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float %cmp) {
  %words = alloca [5 x i32]
  call void @gather(%dx.types.Handle %t, %dx.types.Handle %s, i32 74, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float %cmp, [5 x i32]* %words)
  %r = call %dx.types.ResRet.i32 @resRetI32([5 x i32]* %words)
  ret %dx.types.ResRet.i32 %r
}

define %dx.types.ResRet.f32 @dx.op.textureGather.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel) {
  %words = alloca [5 x i32]
  call void @gather(%dx.types.Handle %t, %dx.types.Handle %s, i32 73, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float 0.0, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}

define %dx.types.ResRet.f32 @dx.op.textureGatherCmp.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float %cmp) {
  %words = alloca [5 x i32]
  call void @gather(%dx.types.Handle %t, %dx.types.Handle %s, i32 74, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float %cmp, [5 x i32]* %words)
  %r = call %dx.types.ResRet.f32 @resRetF32([5 x i32]* %words)
  ret %dx.types.ResRet.f32 %r
}


; A raw gather reads the whole texel of a single-channel format: 32 bits
; are channel 0, 64 bits channels 0 and 1.
define %dx.types.ResRet.i32 @dx.op.textureGatherRaw.i32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1) {
  %r = call %dx.types.ResRet.i32 @dx.op.textureGather.i32(i32 73, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 0)
  ret %dx.types.ResRet.i32 %r
}

define %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1) {
  %low = alloca [5 x i32]
  %high = alloca [5 x i32]
  call void @gather(%dx.types.Handle %t, %dx.types.Handle %s, i32 73, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 0, float 0.0, [5 x i32]* %low)
  call void @gather(%dx.types.Handle %t, %dx.types.Handle %s, i32 73, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 1, float 0.0, [5 x i32]* %high)
  %l = load [5 x i32], [5 x i32]* %low
  %h = load [5 x i32], [5 x i32]* %high
  %l0 = extractvalue [5 x i32] %l, 0
  %l1 = extractvalue [5 x i32] %l, 1
  %l2 = extractvalue [5 x i32] %l, 2
  %l3 = extractvalue [5 x i32] %l, 3
  %status = extractvalue [5 x i32] %l, 4
  %h0 = extractvalue [5 x i32] %h, 0
  %h1 = extractvalue [5 x i32] %h, 1
  %h2 = extractvalue [5 x i32] %h, 2
  %h3 = extractvalue [5 x i32] %h, 3
  %v0 = call i64 @joinWords(i32 %l0, i32 %h0)
  %v1 = call i64 @joinWords(i32 %l1, i32 %h1)
  %v2 = call i64 @joinWords(i32 %l2, i32 %h2)
  %v3 = call i64 @joinWords(i32 %l3, i32 %h3)
  %r0 = insertvalue %dx.types.ResRet.i64 undef, i64 %v0, 0
  %r1 = insertvalue %dx.types.ResRet.i64 %r0, i64 %v1, 1
  %r2 = insertvalue %dx.types.ResRet.i64 %r1, i64 %v2, 2
  %r3 = insertvalue %dx.types.ResRet.i64 %r2, i64 %v3, 3
  %r4 = insertvalue %dx.types.ResRet.i64 %r3, i32 %status, 4
  ret %dx.types.ResRet.i64 %r4
}

define internal i64 @joinWords(i32 %low, i32 %high) {
  %l = zext i32 %low to i64
  %h = zext i32 %high to i64
  %shifted = shl i64 %h, 32
  %v = or i64 %shifted, %l
  ret i64 %v
}

; ---------------------------------------------------------------------------
; Half inputs: a 16-bit element's value is the low half of its 32-bit input
; slot, as half bits.

define half @dx.op.loadInput.f16(i32 %op, i32 %element, i32 %row, i8 %column, i32 %vertex) {
  %c = zext i8 %column to i32
  %bits = call i32 @orq.interp.loadInput(i32 %element, i32 %row, i32 %c, i32 %vertex)
  %low = trunc i32 %bits to i16
  %v = bitcast i16 %low to half
  ret half %v
}

; ---------------------------------------------------------------------------
; Hull shaders: the control point a control-point invocation writes, the
; output control points its patch-constant phase reads, and the patch
; constants that phase writes. Input control points come through loadInput's
; control-point index.

declare i32 @orq.interp.outputControlPoint()
declare i32 @orq.interp.loadOutputControlPoint(i32, i32, i32, i32)
declare void @orq.interp.storePatchConstant(i32, i32, i32, i32)

define i32 @dx.op.outputControlPointID.i32(i32 %op) {
  %id = call i32 @orq.interp.outputControlPoint()
  ret i32 %id
}

define float @dx.op.loadOutputControlPoint.f32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %point) {
  %c = zext i8 %column to i32
  %bits = call i32 @orq.interp.loadOutputControlPoint(i32 %element, i32 %row, i32 %c, i32 %point)
  %v = bitcast i32 %bits to float
  ret float %v
}

define i32 @dx.op.loadOutputControlPoint.i32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %point) {
  %c = zext i8 %column to i32
  %bits = call i32 @orq.interp.loadOutputControlPoint(i32 %element, i32 %row, i32 %c, i32 %point)
  ret i32 %bits
}

define void @dx.op.storePatchConstant.f32(i32 %op, i32 %element, i32 %row, i8 %column, float %value) {
  %c = zext i8 %column to i32
  %bits = bitcast float %value to i32
  call void @orq.interp.storePatchConstant(i32 %element, i32 %row, i32 %c, i32 %bits)
  ret void
}

define void @dx.op.storePatchConstant.i32(i32 %op, i32 %element, i32 %row, i8 %column, i32 %value) {
  %c = zext i8 %column to i32
  call void @orq.interp.storePatchConstant(i32 %element, i32 %row, i32 %c, i32 %value)
  ret void
}

; ---------------------------------------------------------------------------
; Residency: a status word of 0 means every texel the access read lies in a
; mapped tile.

define i1 @dx.op.checkAccessFullyMapped.i32(i32 %op, i32 %status) {
  %mapped = icmp eq i32 %status, 0
  ret i1 %mapped
}

; ---------------------------------------------------------------------------
; Texture stores: the texel (the sample, for textureStoreSample) at the
; view's mip takes the components the mask names.

declare void @orq.interp.textureStore(i8*, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32)

define void @dx.op.textureStore.i32(i32 %op, %dx.types.Handle %h, i32 %x, i32 %y, i32 %z, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i8 %mask) {
  %p = extractvalue %dx.types.Handle %h, 0
  %m = zext i8 %mask to i32
  call void @orq.interp.textureStore(i8* %p, i32 67, i32 %x, i32 %y, i32 %z, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i32 %m, i32 -1)
  ret void
}

define void @dx.op.textureStoreSample.i32(i32 %op, %dx.types.Handle %h, i32 %x, i32 %y, i32 %z, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i8 %mask, i32 %sample) {
  %p = extractvalue %dx.types.Handle %h, 0
  %m = zext i8 %mask to i32
  call void @orq.interp.textureStore(i8* %p, i32 225, i32 %x, i32 %y, i32 %z, i32 %v0, i32 %v1, i32 %v2, i32 %v3, i32 %m, i32 %sample)
  ret void
}

define void @dx.op.textureStore.f32(i32 %op, %dx.types.Handle %h, i32 %x, i32 %y, i32 %z, float %v0, float %v1, float %v2, float %v3, i8 %mask) {
  %p = extractvalue %dx.types.Handle %h, 0
  %b0 = bitcast float %v0 to i32
  %b1 = bitcast float %v1 to i32
  %b2 = bitcast float %v2 to i32
  %b3 = bitcast float %v3 to i32
  %m = zext i8 %mask to i32
  call void @orq.interp.textureStore(i8* %p, i32 67, i32 %x, i32 %y, i32 %z, i32 %b0, i32 %b1, i32 %b2, i32 %b3, i32 %m, i32 -1)
  ret void
}

define void @dx.op.textureStoreSample.f32(i32 %op, %dx.types.Handle %h, i32 %x, i32 %y, i32 %z, float %v0, float %v1, float %v2, float %v3, i8 %mask, i32 %sample) {
  %p = extractvalue %dx.types.Handle %h, 0
  %b0 = bitcast float %v0 to i32
  %b1 = bitcast float %v1 to i32
  %b2 = bitcast float %v2 to i32
  %b3 = bitcast float %v3 to i32
  %m = zext i8 %mask to i32
  call void @orq.interp.textureStore(i8* %p, i32 225, i32 %x, i32 %y, i32 %z, i32 %b0, i32 %b1, i32 %b2, i32 %b3, i32 %m, i32 %sample)
  ret void
}

; ---------------------------------------------------------------------------
; Sampler feedback: the host records in the feedback map the mips a sample
; of the paired texture would read.

declare void @orq.interp.feedback(i8*, i8*, i8*, i32, float*)

define internal void @feedback(%dx.types.Handle %f, %dx.types.Handle %t, %dx.types.Handle %s, i32 %op, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float %lod, float %bias, float %clamp, float %cmp) {
  %operands = alloca [14 x float]
  %slot0 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 0
  store float %c0, float* %slot0
  %slot1 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 1
  store float %c1, float* %slot1
  %slot2 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 2
  store float %c2, float* %slot2
  %slot3 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 3
  store float %c3, float* %slot3
  %slot4 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 4
  store float %dx0, float* %slot4
  %slot5 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 5
  store float %dx1, float* %slot5
  %slot6 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 6
  store float %dx2, float* %slot6
  %slot7 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 7
  store float %dy0, float* %slot7
  %slot8 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 8
  store float %dy1, float* %slot8
  %slot9 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 9
  store float %dy2, float* %slot9
  %slot10 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 10
  store float %lod, float* %slot10
  %slot11 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 11
  store float %bias, float* %slot11
  %slot12 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 12
  store float %clamp, float* %slot12
  %slot13 = getelementptr [14 x float], [14 x float]* %operands, i32 0, i32 13
  store float %cmp, float* %slot13
  %fp = extractvalue %dx.types.Handle %f, 0
  %tp = extractvalue %dx.types.Handle %t, 0
  %sp = extractvalue %dx.types.Handle %s, 0
  call void @orq.interp.feedback(i8* %fp, i8* %tp, i8* %sp, i32 %op, float* %slot0)
  ret void
}

define void @dx.op.writeSamplerFeedback(i32 %op, %dx.types.Handle %f, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, float %clamp) {
  %dx0 = call float @dx.op.unary.f32(i32 83, float %c0)
  %dy0 = call float @dx.op.unary.f32(i32 84, float %c0)
  %dx1 = call float @dx.op.unary.f32(i32 83, float %c1)
  %dy1 = call float @dx.op.unary.f32(i32 84, float %c1)
  %dx2 = call float @dx.op.unary.f32(i32 83, float %c2)
  %dy2 = call float @dx.op.unary.f32(i32 84, float %c2)
  call void @feedback(%dx.types.Handle %f, %dx.types.Handle %t, %dx.types.Handle %s, i32 174, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float 0.0, float 0.0, float %clamp, float 0.0)
  ret void
}

define void @dx.op.writeSamplerFeedbackBias(i32 %op, %dx.types.Handle %f, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, float %bias, float %clamp) {
  %dx0 = call float @dx.op.unary.f32(i32 83, float %c0)
  %dy0 = call float @dx.op.unary.f32(i32 84, float %c0)
  %dx1 = call float @dx.op.unary.f32(i32 83, float %c1)
  %dy1 = call float @dx.op.unary.f32(i32 84, float %c1)
  %dx2 = call float @dx.op.unary.f32(i32 83, float %c2)
  %dy2 = call float @dx.op.unary.f32(i32 84, float %c2)
  call void @feedback(%dx.types.Handle %f, %dx.types.Handle %t, %dx.types.Handle %s, i32 175, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float 0.0, float %bias, float %clamp, float 0.0)
  ret void
}

define void @dx.op.writeSamplerFeedbackLevel(i32 %op, %dx.types.Handle %f, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, float %lod) {
  call void @feedback(%dx.types.Handle %f, %dx.types.Handle %t, %dx.types.Handle %s, i32 176, float %c0, float %c1, float %c2, float %c3, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float 0.0, float %lod, float 0.0, float 0.0, float 0.0)
  ret void
}

define void @dx.op.writeSamplerFeedbackGrad(i32 %op, %dx.types.Handle %f, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float %clamp) {
  call void @feedback(%dx.types.Handle %f, %dx.types.Handle %t, %dx.types.Handle %s, i32 177, float %c0, float %c1, float %c2, float %c3, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float 0.0, float 0.0, float %clamp, float 0.0)
  ret void
}

; ---------------------------------------------------------------------------
; Descriptors taken from the heaps by index: the sampler heap's or the
; resource heap's slot.

declare i8* @orq.interp.heapHandle(i32, i32)

define %dx.types.Handle @dx.op.createHandleFromHeap(i32 %op, i32 %index, i1 %samplerHeap, i1 %nonUniform) {
  %heap = zext i1 %samplerHeap to i32
  %p = call i8* @orq.interp.heapHandle(i32 %heap, i32 %index)
  %h = insertvalue %dx.types.Handle undef, i8* %p, 0
  ret %dx.types.Handle %h
}

; ---------------------------------------------------------------------------
; Half and 16-bit results: the 32-bit operation's components narrowed.

%dx.types.ResRet.f16 = type { half, half, half, half, i32 }
%dx.types.ResRet.i16 = type { i16, i16, i16, i16, i32 }

define internal %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r) {
  %f0 = extractvalue %dx.types.ResRet.f32 %r, 0
  %f1 = extractvalue %dx.types.ResRet.f32 %r, 1
  %f2 = extractvalue %dx.types.ResRet.f32 %r, 2
  %f3 = extractvalue %dx.types.ResRet.f32 %r, 3
  %s = extractvalue %dx.types.ResRet.f32 %r, 4
  %h0 = fptrunc float %f0 to half
  %h1 = fptrunc float %f1 to half
  %h2 = fptrunc float %f2 to half
  %h3 = fptrunc float %f3 to half
  %r0 = insertvalue %dx.types.ResRet.f16 undef, half %h0, 0
  %r1 = insertvalue %dx.types.ResRet.f16 %r0, half %h1, 1
  %r2 = insertvalue %dx.types.ResRet.f16 %r1, half %h2, 2
  %r3 = insertvalue %dx.types.ResRet.f16 %r2, half %h3, 3
  %r4 = insertvalue %dx.types.ResRet.f16 %r3, i32 %s, 4
  ret %dx.types.ResRet.f16 %r4
}

define internal %dx.types.ResRet.i16 @narrowI16(%dx.types.ResRet.i32 %r) {
  %w0 = extractvalue %dx.types.ResRet.i32 %r, 0
  %w1 = extractvalue %dx.types.ResRet.i32 %r, 1
  %w2 = extractvalue %dx.types.ResRet.i32 %r, 2
  %w3 = extractvalue %dx.types.ResRet.i32 %r, 3
  %s = extractvalue %dx.types.ResRet.i32 %r, 4
  %h0 = trunc i32 %w0 to i16
  %h1 = trunc i32 %w1 to i16
  %h2 = trunc i32 %w2 to i16
  %h3 = trunc i32 %w3 to i16
  %r0 = insertvalue %dx.types.ResRet.i16 undef, i16 %h0, 0
  %r1 = insertvalue %dx.types.ResRet.i16 %r0, i16 %h1, 1
  %r2 = insertvalue %dx.types.ResRet.i16 %r1, i16 %h2, 2
  %r3 = insertvalue %dx.types.ResRet.i16 %r2, i16 %h3, 3
  %r4 = insertvalue %dx.types.ResRet.i16 %r3, i32 %s, 4
  ret %dx.types.ResRet.i16 %r4
}

define %dx.types.ResRet.f16 @dx.op.sample.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %clamp) {
  %r = call %dx.types.ResRet.f32 @dx.op.sample.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %clamp)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.f16 @dx.op.sampleBias.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %bias, float %clamp) {
  %r = call %dx.types.ResRet.f32 @dx.op.sampleBias.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %bias, float %clamp)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.f16 @dx.op.sampleLevel.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %lod) {
  %r = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %lod)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.f16 @dx.op.sampleGrad.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float %clamp) {
  %r = call %dx.types.ResRet.f32 @dx.op.sampleGrad.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float %clamp)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.f16 @dx.op.sampleCmp.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %clamp) {
  %r = call %dx.types.ResRet.f32 @dx.op.sampleCmp.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %clamp)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.f16 @dx.op.sampleCmpLevelZero.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp) {
  %r = call %dx.types.ResRet.f32 @dx.op.sampleCmpLevelZero.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.f16 @dx.op.sampleCmpLevel.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %lod) {
  %r = call %dx.types.ResRet.f32 @dx.op.sampleCmpLevel.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %lod)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.f16 @dx.op.sampleCmpGrad.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float %clamp) {
  %r = call %dx.types.ResRet.f32 @dx.op.sampleCmpGrad.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %dx0, float %dx1, float %dx2, float %dy0, float %dy1, float %dy2, float %clamp)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.f16 @dx.op.sampleCmpBias.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %bias, float %clamp) {
  %r = call %dx.types.ResRet.f32 @dx.op.sampleCmpBias.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %c0, float %c1, float %c2, float %c3, i32 %o0, i32 %o1, i32 %o2, float %cmp, float %bias, float %clamp)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.f16 @dx.op.textureGather.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel) {
  %r = call %dx.types.ResRet.f32 @dx.op.textureGather.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.i16 @dx.op.textureGather.i16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel) {
  %r = call %dx.types.ResRet.i32 @dx.op.textureGather.i32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel)
  %n = call %dx.types.ResRet.i16 @narrowI16(%dx.types.ResRet.i32 %r)
  ret %dx.types.ResRet.i16 %n
}

define %dx.types.ResRet.f16 @dx.op.textureGatherCmp.f16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float %cmp) {
  %r = call %dx.types.ResRet.f32 @dx.op.textureGatherCmp.f32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float %cmp)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.i16 @dx.op.textureGatherCmp.i16(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float %cmp) {
  %r = call %dx.types.ResRet.i32 @dx.op.textureGatherCmp.i32(i32 %op, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float %v, float %c2, float %c3, i32 %o0, i32 %o1, i32 %channel, float %cmp)
  %n = call %dx.types.ResRet.i16 @narrowI16(%dx.types.ResRet.i32 %r)
  ret %dx.types.ResRet.i16 %n
}

define %dx.types.ResRet.f16 @dx.op.textureLoad.f16(i32 %op, %dx.types.Handle %h, i32 %mip, i32 %x, i32 %y, i32 %z, i32 %o0, i32 %o1, i32 %o2) {
  %r = call %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32 %op, %dx.types.Handle %h, i32 %mip, i32 %x, i32 %y, i32 %z, i32 %o0, i32 %o1, i32 %o2)
  %n = call %dx.types.ResRet.f16 @narrowF16(%dx.types.ResRet.f32 %r)
  ret %dx.types.ResRet.f16 %n
}

define %dx.types.ResRet.i16 @dx.op.textureLoad.i16(i32 %op, %dx.types.Handle %h, i32 %mip, i32 %x, i32 %y, i32 %z, i32 %o0, i32 %o1, i32 %o2) {
  %r = call %dx.types.ResRet.i32 @dx.op.textureLoad.i32(i32 %op, %dx.types.Handle %h, i32 %mip, i32 %x, i32 %y, i32 %z, i32 %o0, i32 %o1, i32 %o2)
  %n = call %dx.types.ResRet.i16 @narrowI16(%dx.types.ResRet.i32 %r)
  ret %dx.types.ResRet.i16 %n
}
