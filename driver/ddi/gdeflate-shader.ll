; The decompression shader the GDeflate meta command carries: one thread
; group of 32 lanes per stream. The lanes decode a tile's Huffman symbols
; side by side, each from its own sub-stream; lane 0 alone reads what the
; format gives to it (block headers, the code-length tables, stored blocks)
; and builds each block's codes once, in groupshared memory, for all of
; them.
;
; Bindings:
;   t0  the input buffer, the compressed streams;
;   u0  the output buffer;
;   u1  the control buffer: word 0 counts the streams that failed, then one
;       entry of 8 bytes per stream (group x): u32 byte offset of the stream
;       in t0, u32 byte offset of its output in u0, both multiples of 4;
;   u2  bound beside them and not used.
;
; A stream is an 8-byte header (codec id 4, its complement, u16 tile count,
; u32 of the tile size class 1 in bits 0-1 and the bytes of the last tile in
; bits 2-19), a u32 offset per tile from the end of that table, and the
; tiles, each a complete deflate stream over 32 sub-streams of u32 words.
; The last tile ends where t0 does. Nothing is read outside t0 nor written
; outside the stream's own output bytes, whose end must lie inside u0; a
; malformed stream stops where it is found and adds 1 to control word 0.
;
; Output bytes are written as whole words, read back and merged (atomically
; where lanes write side by side), so an output region should start on a
; word boundary that no other stream's region shares.
;
; Group-wide sums are taken over a groupshared row of 32 lane values rather
; than with wave operations, so the shader is exact for every wave size a
; device may run it with (4 to 128 lanes).

%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.Dimensions = type { i32, i32, i32, i32 }
%struct.ByteAddressBuffer = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }

; The lanes' bit buffers and bit counts, the next word's byte address in t0,
; where the tile ends, whether a load or read failed, and the bits lane 0
; has consumed (for the byte alignment of stored blocks).
%gd.Reader = type { [32 x i64], [32 x i32], i32, i32, i32, i32 }

@gd.lengthBase = internal constant [29 x i32] [i32 3, i32 4, i32 5, i32 6, i32 7, i32 8, i32 9, i32 10, i32 11, i32 13, i32 15, i32 17, i32 19, i32 23, i32 27, i32 31, i32 35, i32 43, i32 51, i32 59, i32 67, i32 83, i32 99, i32 115, i32 131, i32 163, i32 195, i32 227, i32 258]
@gd.lengthExtra = internal constant [29 x i32] [i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 1, i32 1, i32 1, i32 1, i32 2, i32 2, i32 2, i32 2, i32 3, i32 3, i32 3, i32 3, i32 4, i32 4, i32 4, i32 4, i32 5, i32 5, i32 5, i32 5, i32 0]
@gd.distanceBase = internal constant [30 x i32] [i32 1, i32 2, i32 3, i32 4, i32 5, i32 7, i32 9, i32 13, i32 17, i32 25, i32 33, i32 49, i32 65, i32 97, i32 129, i32 193, i32 257, i32 385, i32 513, i32 769, i32 1025, i32 1537, i32 2049, i32 3073, i32 4097, i32 6145, i32 8193, i32 12289, i32 16385, i32 24577]
@gd.distanceExtra = internal constant [30 x i32] [i32 0, i32 0, i32 0, i32 0, i32 1, i32 1, i32 2, i32 2, i32 3, i32 3, i32 4, i32 4, i32 5, i32 5, i32 6, i32 6, i32 7, i32 7, i32 8, i32 8, i32 9, i32 9, i32 10, i32 10, i32 11, i32 11, i32 12, i32 12, i32 13, i32 13]
@gd.codeLengthOrder = internal constant [19 x i32] [i32 16, i32 17, i32 18, i32 0, i32 8, i32 7, i32 9, i32 6, i32 10, i32 5, i32 11, i32 4, i32 12, i32 3, i32 13, i32 2, i32 14, i32 1, i32 15]

; Groupshared: the reader, the block's code lengths and codes (counts per
; length and symbols in canonical order), the tile's produced bytes, lane
; 0's answer for a block, and the rows the lanes publish in a symbol round:
; what each read and how many bytes it yields, the match it resolves, and
; whether it needs a word (two rows, so that a step may publish its needs
; while a lane still reads the step before's).
@gd.reader = internal addrspace(3) global %gd.Reader undef
@gd.lengths = internal addrspace(3) global [320 x i32] undef
@gd.codeLengths = internal addrspace(3) global [19 x i32] undef
@gd.litCounts = internal addrspace(3) global [16 x i32] undef
@gd.litSymbols = internal addrspace(3) global [288 x i32] undef
@gd.distCounts = internal addrspace(3) global [16 x i32] undef
@gd.distSymbols = internal addrspace(3) global [32 x i32] undef
@gd.clCounts = internal addrspace(3) global [16 x i32] undef
@gd.clSymbols = internal addrspace(3) global [19 x i32] undef
@gd.produced = internal addrspace(3) global i32 undef
@gd.action = internal addrspace(3) global i32 undef
@gd.kind = internal addrspace(3) global [32 x i32] undef
@gd.yield = internal addrspace(3) global [32 x i32] undef
@gd.matchAt = internal addrspace(3) global [32 x i32] undef
@gd.matchLength = internal addrspace(3) global [32 x i32] undef
@gd.matchDistance = internal addrspace(3) global [32 x i32] undef
@gd.need = internal addrspace(3) global [2 x [32 x i32]] undef

define void @main() {
entry:
  %lane = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 0)
  %stream = call i32 @dx.op.groupId.i32(i32 94, i32 0)
  %in = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %control = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 1, i32 1, i1 false)
  %status = call i32 @gd.stream(i32 %lane, %dx.types.Handle %in, %dx.types.Handle %out, %dx.types.Handle %control, i32 %stream)
  %failed = icmp ne i32 %status, 0
  %first = icmp eq i32 %lane, 0
  %counts = and i1 %failed, %first
  br i1 %counts, label %count, label %done

count:
  %old = call i32 @dx.op.atomicBinOp.i32(i32 78, %dx.types.Handle %control, i32 0, i32 0, i32 undef, i32 undef, i32 1)
  br label %done

done:
  ret void
}

; Every lane of the group waits here; memory written before it is seen by
; all after it.
define internal void @gd.sync() {
  call void @dx.op.barrier(i32 80, i32 11)
  ret void
}
; ---- Buffers ------------------------------------------------------------------

define internal i32 @gd.loadWord(%dx.types.Handle %h, i32 %address) {
  %r = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %address, i32 undef, i8 1, i32 4)
  %w = extractvalue %dx.types.ResRet.i32 %r, 0
  ret i32 %w
}

define internal i32 @gd.size(%dx.types.Handle %h) {
  %d = call %dx.types.Dimensions @dx.op.getDimensions(i32 72, %dx.types.Handle %h, i32 undef)
  %w = extractvalue %dx.types.Dimensions %d, 0
  ret i32 %w
}

define internal void @gd.putByte(%dx.types.Handle %out, i32 %address, i32 %byte) {
  %word = and i32 %address, -4
  %low = and i32 %address, 3
  %shift = shl i32 %low, 3
  %old = call i32 @gd.loadWord(%dx.types.Handle %out, i32 %word)
  %mask = shl i32 255, %shift
  %keep = xor i32 %mask, -1
  %kept = and i32 %old, %keep
  %b = and i32 %byte, 255
  %placed = shl i32 %b, %shift
  %new = or i32 %kept, %placed
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %word, i32 undef, i32 %new, i32 undef, i32 undef, i32 undef, i8 1, i32 4)
  ret void
}

define internal i32 @gd.getByte(%dx.types.Handle %out, i32 %address) {
  %word = and i32 %address, -4
  %low = and i32 %address, 3
  %shift = shl i32 %low, 3
  %w = call i32 @gd.loadWord(%dx.types.Handle %out, i32 %word)
  %s = lshr i32 %w, %shift
  %b = and i32 %s, 255
  ret i32 %b
}

; ---- The lanes' bit buffers -----------------------------------------------------

; Loads the tile's next word into a lane; past the tile's end it fails.
define internal void @gd.load(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in, i32 %lane) {
entry:
  %nextp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 2
  %endp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 3
  %next = load i32, i32 addrspace(3)* %nextp
  %end = load i32, i32 addrspace(3)* %endp
  %room = sub i32 %end, %next
  %past = icmp ult i32 %room, 4
  %before = icmp ugt i32 %next, %end
  %bad = or i1 %past, %before
  br i1 %bad, label %fail, label %load

fail:
  %failp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 4
  store i32 1, i32 addrspace(3)* %failp
  ret void

load:
  %w = call i32 @gd.loadWord(%dx.types.Handle %in, i32 %next)
  %bufp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 0, i32 %lane
  %cntp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 1, i32 %lane
  %buf = load i64, i64 addrspace(3)* %bufp
  %cnt = load i32, i32 addrspace(3)* %cntp
  %w64 = zext i32 %w to i64
  %cnt64 = zext i32 %cnt to i64
  %placed = shl i64 %w64, %cnt64
  %merged = or i64 %buf, %placed
  store i64 %merged, i64 addrspace(3)* %bufp
  %cnt2 = add i32 %cnt, 32
  store i32 %cnt2, i32 addrspace(3)* %cntp
  %next2 = add i32 %next, 4
  store i32 %next2, i32 addrspace(3)* %nextp
  ret void
}

define internal i1 @gd.failed(%gd.Reader addrspace(3)* %r) {
  %failp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 4
  %f = load i32, i32 addrspace(3)* %failp
  %b = icmp ne i32 %f, 0
  ret i1 %b
}

; The end of a step: every lane holding 32 bits or fewer loads a word, in
; lane order.
define internal void @gd.refill(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in) {
entry:
  br label %loop

loop:
  %lane = phi i32 [ 0, %entry ], [ %nextLane, %step ]
  %f = call i1 @gd.failed(%gd.Reader addrspace(3)* %r)
  br i1 %f, label %done, label %check

check:
  %cntp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 1, i32 %lane
  %cnt = load i32, i32 addrspace(3)* %cntp
  %low = icmp ule i32 %cnt, 32
  br i1 %low, label %load, label %step

load:
  call void @gd.load(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in, i32 %lane)
  br label %step

step:
  %nextLane = add i32 %lane, 1
  %more = icmp ult i32 %nextLane, 32
  br i1 %more, label %loop, label %done

done:
  ret void
}

; The next n bits (at most 32) of a lane; a lane holding fewer fails.
define internal i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 %lane, i32 %n) {
entry:
  %cntp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 1, i32 %lane
  %cnt = load i32, i32 addrspace(3)* %cntp
  %short = icmp ugt i32 %n, %cnt
  br i1 %short, label %fail, label %accept

fail:
  %failp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 4
  store i32 1, i32 addrspace(3)* %failp
  ret i32 0

accept:
  %bufp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 0, i32 %lane
  %buf = load i64, i64 addrspace(3)* %bufp
  %n64 = zext i32 %n to i64
  %one = shl i64 1, %n64
  %mask = sub i64 %one, 1
  %v64 = and i64 %buf, %mask
  %v = trunc i64 %v64 to i32
  %rest = lshr i64 %buf, %n64
  store i64 %rest, i64 addrspace(3)* %bufp
  %cnt2 = sub i32 %cnt, %n
  store i32 %cnt2, i32 addrspace(3)* %cntp
  %lane0 = icmp eq i32 %lane, 0
  br i1 %lane0, label %count, label %done

count:
  %usedp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 5
  %used = load i32, i32 addrspace(3)* %usedp
  %used2 = add i32 %used, %n
  store i32 %used2, i32 addrspace(3)* %usedp
  br label %done

done:
  ret i32 %v
}

; ---- Huffman codes -----------------------------------------------------------------

; Counts per code length (counts[0..15]) and the symbols in canonical order
; of a list of code lengths; false for an over-subscribed code. An
; incomplete code is kept: its missing codes fail to decode.
define internal i1 @gd.build(i32 addrspace(3)* %lengths, i32 %n, i32 addrspace(3)* %counts, i32 addrspace(3)* %symbols) {
entry:
  %offsets = alloca [16 x i32]
  br label %clear

clear:
  %c = phi i32 [ 0, %entry ], [ %c2, %clear ]
  %cp = getelementptr i32, i32 addrspace(3)* %counts, i32 %c
  store i32 0, i32 addrspace(3)* %cp
  %c2 = add i32 %c, 1
  %cmore = icmp ult i32 %c2, 16
  br i1 %cmore, label %clear, label %tally

tally:
  %t = phi i32 [ 0, %clear ], [ %t2, %tallyNext ]
  %tdone = icmp uge i32 %t, %n
  br i1 %tdone, label %check, label %tallyOne

tallyOne:
  %lp = getelementptr i32, i32 addrspace(3)* %lengths, i32 %t
  %l = load i32, i32 addrspace(3)* %lp
  %countp = getelementptr i32, i32 addrspace(3)* %counts, i32 %l
  %count = load i32, i32 addrspace(3)* %countp
  %count2 = add i32 %count, 1
  store i32 %count2, i32 addrspace(3)* %countp
  br label %tallyNext

tallyNext:
  %t2 = add i32 %t, 1
  br label %tally

check:
  %b = phi i32 [ 1, %tally ], [ %b2, %checkNext ]
  %left = phi i32 [ 1, %tally ], [ %left3, %checkNext ]
  %left2 = shl i32 %left, 1
  %bp = getelementptr i32, i32 addrspace(3)* %counts, i32 %b
  %bc = load i32, i32 addrspace(3)* %bp
  %left3 = sub i32 %left2, %bc
  %over = icmp slt i32 %left3, 0
  br i1 %over, label %refuse, label %checkNext

checkNext:
  %b2 = add i32 %b, 1
  %bmore = icmp ult i32 %b2, 16
  br i1 %bmore, label %check, label %offsetsStart

refuse:
  ret i1 false

offsetsStart:
  %o1 = getelementptr [16 x i32], [16 x i32]* %offsets, i32 0, i32 1
  store i32 0, i32* %o1
  br label %offset

offset:
  %o = phi i32 [ 1, %offsetsStart ], [ %o2, %offset ]
  %op = getelementptr [16 x i32], [16 x i32]* %offsets, i32 0, i32 %o
  %ov = load i32, i32* %op
  %ocp = getelementptr i32, i32 addrspace(3)* %counts, i32 %o
  %oc = load i32, i32 addrspace(3)* %ocp
  %onext = add i32 %ov, %oc
  %o2 = add i32 %o, 1
  %o2p = getelementptr [16 x i32], [16 x i32]* %offsets, i32 0, i32 %o2
  store i32 %onext, i32* %o2p
  %omore = icmp ult i32 %o2, 15
  br i1 %omore, label %offset, label %place

place:
  %s = phi i32 [ 0, %offset ], [ %s2, %placeNext ]
  %sdone = icmp uge i32 %s, %n
  br i1 %sdone, label %built, label %placeOne

placeOne:
  %slp = getelementptr i32, i32 addrspace(3)* %lengths, i32 %s
  %sl = load i32, i32 addrspace(3)* %slp
  %coded = icmp ne i32 %sl, 0
  br i1 %coded, label %placeIt, label %placeNext

placeIt:
  %sop = getelementptr [16 x i32], [16 x i32]* %offsets, i32 0, i32 %sl
  %so = load i32, i32* %sop
  %symp = getelementptr i32, i32 addrspace(3)* %symbols, i32 %so
  store i32 %s, i32 addrspace(3)* %symp
  %so2 = add i32 %so, 1
  store i32 %so2, i32* %sop
  br label %placeNext

placeNext:
  %s2 = add i32 %s, 1
  br label %place

built:
  ret i1 true
}

; The symbol a lane's buffer starts with, without taking it: symbol << 4 |
; code length, or -1 when no code matches within the bits it holds.
define internal i32 @gd.peek(i64 %buf, i32 %cnt, i32 addrspace(3)* %counts, i32 addrspace(3)* %symbols) {
entry:
  br label %loop

loop:
  %len = phi i32 [ 1, %entry ], [ %len2, %next ]
  %code = phi i32 [ 0, %entry ], [ %code3, %next ]
  %first = phi i32 [ 0, %entry ], [ %first3, %next ]
  %index = phi i32 [ 0, %entry ], [ %index2, %next ]
  %at = sub i32 %len, 1
  %at64 = zext i32 %at to i64
  %shifted = lshr i64 %buf, %at64
  %bit64 = and i64 %shifted, 1
  %bit = trunc i64 %bit64 to i32
  %code2 = or i32 %code, %bit
  %cp = getelementptr i32, i32 addrspace(3)* %counts, i32 %len
  %count = load i32, i32 addrspace(3)* %cp
  %limit = add i32 %first, %count
  %hit = icmp slt i32 %code2, %limit
  br i1 %hit, label %found, label %next

found:
  %short = icmp ugt i32 %len, %cnt
  br i1 %short, label %none, label %symbol

symbol:
  %within = sub i32 %code2, %first
  %sat = add i32 %index, %within
  %sp = getelementptr i32, i32 addrspace(3)* %symbols, i32 %sat
  %sym = load i32, i32 addrspace(3)* %sp
  %packed = shl i32 %sym, 4
  %entry2 = or i32 %packed, %len
  ret i32 %entry2

next:
  %index2 = add i32 %index, %count
  %first2 = add i32 %first, %count
  %first3 = shl i32 %first2, 1
  %code3 = shl i32 %code2, 1
  %len2 = add i32 %len, 1
  %more = icmp ule i32 %len2, 15
  br i1 %more, label %loop, label %none

none:
  ret i32 -1
}

; One symbol of a lane, taken from its buffer; -1 when no code matches.
define internal i32 @gd.decode(%gd.Reader addrspace(3)* %r, i32 %lane, i32 addrspace(3)* %counts, i32 addrspace(3)* %symbols) {
entry:
  %bufp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 0, i32 %lane
  %cntp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 1, i32 %lane
  %buf = load i64, i64 addrspace(3)* %bufp
  %cnt = load i32, i32 addrspace(3)* %cntp
  %e = call i32 @gd.peek(i64 %buf, i32 %cnt, i32 addrspace(3)* %counts, i32 addrspace(3)* %symbols)
  %none = icmp slt i32 %e, 0
  br i1 %none, label %miss, label %take

miss:
  ret i32 -1

take:
  %len = and i32 %e, 15
  %taken = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 %lane, i32 %len)
  %sym = ashr i32 %e, 4
  ret i32 %sym
}

; ---- One block: lane 0's part ----------------------------------------------------

; Lane 0 reads a block's header: a stored block's lengths, or a Huffman
; block's codes, which it builds in groupshared memory for all lanes; the
; bytes and symbols are left to the steps of all lanes. first: the tile's
; first block (the lanes' first words are loaded and nothing is produced
; yet). Returns a status (bits 0-7: 0 read, 3 read past the tile, 4 block
; type 3, 5 stored length, 6 code lengths, 7 bad code, 9 tile size), with
; 256 when symbol rounds follow, 1024 and the length in bits 16-31 when
; stored bytes do, and 512 for the final block.
define internal i32 @gd.block(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in, %dx.types.Handle %out, i32 %outBase, i32 %tileBytes, i1 %first) {
entry:
  %finalp = alloca i32
  %producedp = getelementptr i32, i32 addrspace(3)* @gd.produced, i32 0
  %lengthsp = getelementptr [320 x i32], [320 x i32] addrspace(3)* @gd.lengths, i32 0, i32 0
  %clp = getelementptr [19 x i32], [19 x i32] addrspace(3)* @gd.codeLengths, i32 0, i32 0
  %litCountsp = getelementptr [16 x i32], [16 x i32] addrspace(3)* @gd.litCounts, i32 0, i32 0
  %litSymbolsp = getelementptr [288 x i32], [288 x i32] addrspace(3)* @gd.litSymbols, i32 0, i32 0
  %distCountsp = getelementptr [16 x i32], [16 x i32] addrspace(3)* @gd.distCounts, i32 0, i32 0
  %distSymbolsp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.distSymbols, i32 0, i32 0
  %clCountsp = getelementptr [16 x i32], [16 x i32] addrspace(3)* @gd.clCounts, i32 0, i32 0
  %clSymbolsp = getelementptr [19 x i32], [19 x i32] addrspace(3)* @gd.clSymbols, i32 0, i32 0
  store i32 0, i32* %finalp
  br i1 %first, label %start, label %block

start:
  store i32 0, i32 addrspace(3)* %producedp
  br label %init
init:
  %il = phi i32 [ 0, %start ], [ %il2, %init ]
  %ibp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 0, i32 %il
  store i64 0, i64 addrspace(3)* %ibp
  %icp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 1, i32 %il
  store i32 0, i32 addrspace(3)* %icp
  call void @gd.load(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in, i32 %il)
  %il2 = add i32 %il, 1
  %imore = icmp ult i32 %il2, 32
  br i1 %imore, label %init, label %initDone

initDone:
  %initFailed = call i1 @gd.failed(%gd.Reader addrspace(3)* %r)
  br i1 %initFailed, label %truncated, label %block

block:
  %header = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 0, i32 3)
  call void @gd.refill(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in)
  %hf = call i1 @gd.failed(%gd.Reader addrspace(3)* %r)
  br i1 %hf, label %truncated, label %blockType

blockType:
  %final = and i32 %header, 1
  store i32 %final, i32* %finalp
  %type = lshr i32 %header, 1
  switch i32 %type, label %badType [ i32 0, label %stored
                                     i32 1, label %fixed
                                     i32 2, label %dynamic ]

badType:
  ret i32 4

; Stored: LEN after lane 0's byte boundary, NLEN in the next step, then the
; bytes dealt to the lanes in turn.
stored:
  %usedp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* %r, i32 0, i32 5
  %used = load i32, i32 addrspace(3)* %usedp
  %negUsed = sub i32 0, %used
  %align = and i32 %negUsed, 7
  %skip = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 0, i32 %align)
  %len = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 0, i32 16)
  call void @gd.refill(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in)
  %nlen = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 0, i32 16)
  call void @gd.refill(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in)
  %sf = call i1 @gd.failed(%gd.Reader addrspace(3)* %r)
  br i1 %sf, label %truncated, label %storedCheck

storedCheck:
  %both = xor i32 %len, %nlen
  %complement = icmp eq i32 %both, 65535
  br i1 %complement, label %storedRoom, label %badStored

badStored:
  ret i32 5

storedRoom:
  %sp0 = load i32, i32 addrspace(3)* %producedp
  %sroom = sub i32 %tileBytes, %sp0
  %sfits = icmp ule i32 %len, %sroom
  br i1 %sfits, label %storedSteps, label %badSize

storedSteps:
  %storedFinal = load i32, i32* %finalp
  %storedFinalBit = shl i32 %storedFinal, 9
  %storedLength = shl i32 %len, 16
  %storedAction = or i32 %storedFinalBit, %storedLength
  %storedAction2 = or i32 %storedAction, 1024
  ret i32 %storedAction2

; Fixed codes: 0-143 of 8 bits, 144-255 of 9, 256-279 of 7, 280-287 of 8;
; distances of 5 bits.
fixed:
  br label %fixedLengths

fixedLengths:
  %fi = phi i32 [ 0, %fixed ], [ %fi2, %fixedLengths ]
  %f9 = icmp uge i32 %fi, 144
  %f9b = icmp ult i32 %fi, 256
  %in9 = and i1 %f9, %f9b
  %f7 = icmp uge i32 %fi, 256
  %f7b = icmp ult i32 %fi, 280
  %in7 = and i1 %f7, %f7b
  %l97 = select i1 %in9, i32 9, i32 8
  %fl = select i1 %in7, i32 7, i32 %l97
  %flp = getelementptr i32, i32 addrspace(3)* %lengthsp, i32 %fi
  store i32 %fl, i32 addrspace(3)* %flp
  %fi2 = add i32 %fi, 1
  %fmore = icmp ult i32 %fi2, 288
  br i1 %fmore, label %fixedLengths, label %fixedDistances

fixedDistances:
  %fd = phi i32 [ 288, %fixedLengths ], [ %fd2, %fixedDistances ]
  %fdp = getelementptr i32, i32 addrspace(3)* %lengthsp, i32 %fd
  store i32 5, i32 addrspace(3)* %fdp
  %fd2 = add i32 %fd, 1
  %fdmore = icmp ult i32 %fd2, 318
  br i1 %fdmore, label %fixedDistances, label %fixedBuild

fixedBuild:
  %fok1 = call i1 @gd.build(i32 addrspace(3)* %lengthsp, i32 288, i32 addrspace(3)* %litCountsp, i32 addrspace(3)* %litSymbolsp)
  %fdl = getelementptr i32, i32 addrspace(3)* %lengthsp, i32 288
  %fok2 = call i1 @gd.build(i32 addrspace(3)* %fdl, i32 30, i32 addrspace(3)* %distCountsp, i32 addrspace(3)* %distSymbolsp)
  br label %rounds

; Dynamic codes: HLIT, HDIST, HCLEN in lane 0; the code-length code lengths
; one per lane; then the code lengths, a symbol per lane and step.
dynamic:
  %hlit5 = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 0, i32 5)
  %hdist5 = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 0, i32 5)
  %hclen4 = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 0, i32 4)
  %hlit = add i32 %hlit5, 257
  %hdist = add i32 %hdist5, 1
  %hclen = add i32 %hclen4, 4
  call void @gd.refill(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in)
  br label %clClear

clClear:
  %cc = phi i32 [ 0, %dynamic ], [ %cc2, %clClear ]
  %ccp = getelementptr i32, i32 addrspace(3)* %clp, i32 %cc
  store i32 0, i32 addrspace(3)* %ccp
  %cc2 = add i32 %cc, 1
  %ccmore = icmp ult i32 %cc2, 19
  br i1 %ccmore, label %clClear, label %clRead

clRead:
  %ci = phi i32 [ 0, %clClear ], [ %ci2, %clRead ]
  %orderp = getelementptr [19 x i32], [19 x i32]* @gd.codeLengthOrder, i32 0, i32 %ci
  %order = load i32, i32* %orderp
  %clv = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 %ci, i32 3)
  %clvp = getelementptr i32, i32 addrspace(3)* %clp, i32 %order
  store i32 %clv, i32 addrspace(3)* %clvp
  %ci2 = add i32 %ci, 1
  %cimore = icmp ult i32 %ci2, %hclen
  br i1 %cimore, label %clRead, label %clDone

clDone:
  call void @gd.refill(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in)
  %clf = call i1 @gd.failed(%gd.Reader addrspace(3)* %r)
  br i1 %clf, label %truncated, label %clCheck

clCheck:
  %litOver = icmp ugt i32 %hlit, 286
  %distOver = icmp ugt i32 %hdist, 30
  %anyOver = or i1 %litOver, %distOver
  br i1 %anyOver, label %badLengths, label %clBuild

clBuild:
  %clok = call i1 @gd.build(i32 addrspace(3)* %clp, i32 19, i32 addrspace(3)* %clCountsp, i32 addrspace(3)* %clSymbolsp)
  %total = add i32 %hlit, %hdist
  br i1 %clok, label %lengthStep, label %badLengths

lengthStep:
  %k = phi i32 [ 0, %clBuild ], [ %kEnd, %lengthStepEnd ]
  %kdone = icmp uge i32 %k, %total
  br i1 %kdone, label %lengthsDone, label %lengthLane

lengthLane:
  %ll = phi i32 [ 0, %lengthStep ], [ %ll2, %lengthAdvance ]
  %lk = phi i32 [ %k, %lengthStep ], [ %lk2, %lengthAdvance ]
  %lsym = call i32 @gd.decode(%gd.Reader addrspace(3)* %r, i32 %ll, i32 addrspace(3)* %clCountsp, i32 addrspace(3)* %clSymbolsp)
  %lf = call i1 @gd.failed(%gd.Reader addrspace(3)* %r)
  br i1 %lf, label %truncated, label %lengthKind

lengthKind:
  %lneg = icmp slt i32 %lsym, 0
  br i1 %lneg, label %badCode, label %lengthSwitch

lengthSwitch:
  switch i32 %lsym, label %lengthPlain [ i32 16, label %repeatPrevious
                                         i32 17, label %repeatZero3
                                         i32 18, label %repeatZero11 ]

lengthPlain:
  br label %lengthPut

repeatPrevious:
  %noPrevious = icmp eq i32 %lk, 0
  br i1 %noPrevious, label %badLengths, label %repeatPreviousRead

repeatPreviousRead:
  %pk = sub i32 %lk, 1
  %pvp = getelementptr i32, i32 addrspace(3)* %lengthsp, i32 %pk
  %pv = load i32, i32 addrspace(3)* %pvp
  %r16 = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 %ll, i32 2)
  %n16 = add i32 %r16, 3
  br label %lengthPut

repeatZero3:
  %r17 = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 %ll, i32 3)
  %n17 = add i32 %r17, 3
  br label %lengthPut

repeatZero11:
  %r18 = call i32 @gd.bits(%gd.Reader addrspace(3)* %r, i32 %ll, i32 7)
  %n18 = add i32 %r18, 11
  br label %lengthPut

lengthPut:
  %value = phi i32 [ %lsym, %lengthPlain ], [ %pv, %repeatPreviousRead ], [ 0, %repeatZero3 ], [ 0, %repeatZero11 ]
  %repeat = phi i32 [ 1, %lengthPlain ], [ %n16, %repeatPreviousRead ], [ %n17, %repeatZero3 ], [ %n18, %repeatZero11 ]
  %lleft = sub i32 %total, %lk
  %ltoo = icmp ugt i32 %repeat, %lleft
  br i1 %ltoo, label %badLengths, label %lengthFill

lengthFill:
  %fillEnd = add i32 %lk, %repeat
  br label %fill

fill:
  %fk = phi i32 [ %lk, %lengthFill ], [ %fk2, %fill ]
  %fkp = getelementptr i32, i32 addrspace(3)* %lengthsp, i32 %fk
  store i32 %value, i32 addrspace(3)* %fkp
  %fk2 = add i32 %fk, 1
  %fkmore = icmp ult i32 %fk2, %fillEnd
  br i1 %fkmore, label %fill, label %lengthAdvance

lengthAdvance:
  %lk2 = add i32 %lk, %repeat
  %ll2 = add i32 %ll, 1
  %lanesLeft = icmp ult i32 %ll2, 32
  %lengthsLeft = icmp ult i32 %lk2, %total
  %goOn = and i1 %lanesLeft, %lengthsLeft
  br i1 %goOn, label %lengthLane, label %lengthStepEnd

lengthStepEnd:
  %kEnd = phi i32 [ %lk2, %lengthAdvance ]
  call void @gd.refill(%gd.Reader addrspace(3)* %r, %dx.types.Handle %in)
  %lsf = call i1 @gd.failed(%gd.Reader addrspace(3)* %r)
  br i1 %lsf, label %truncated, label %lengthStep

lengthsDone:
  %eobp = getelementptr i32, i32 addrspace(3)* %lengthsp, i32 256
  %eob = load i32, i32 addrspace(3)* %eobp
  %noEob = icmp eq i32 %eob, 0
  br i1 %noEob, label %badLengths, label %dynamicBuild

dynamicBuild:
  %dok1 = call i1 @gd.build(i32 addrspace(3)* %lengthsp, i32 %hlit, i32 addrspace(3)* %litCountsp, i32 addrspace(3)* %litSymbolsp)
  %ddl = getelementptr i32, i32 addrspace(3)* %lengthsp, i32 %hlit
  %dok2 = call i1 @gd.build(i32 addrspace(3)* %ddl, i32 %hdist, i32 addrspace(3)* %distCountsp, i32 addrspace(3)* %distSymbolsp)
  %dok = and i1 %dok1, %dok2
  br i1 %dok, label %rounds, label %badLengths

rounds:
  %roundsFinal = load i32, i32* %finalp
  %roundsFinalBit = shl i32 %roundsFinal, 9
  %roundsAction = or i32 %roundsFinalBit, 256
  ret i32 %roundsAction

truncated:
  ret i32 3

badLengths:
  ret i32 6

badCode:
  ret i32 7

badSize:
  ret i32 9
}
; ---- Symbol rounds: all lanes ------------------------------------------------------

; n bits (at most 31) of a buffer after its first skip bits.
define internal i32 @gd.field(i64 %buf, i32 %skip, i32 %n) {
  %skip64 = zext i32 %skip to i64
  %rest = lshr i64 %buf, %skip64
  %n64 = zext i32 %n to i64
  %one = shl i64 1, %n64
  %mask = sub i64 %one, 1
  %v64 = and i64 %rest, %mask
  %v = trunc i64 %v64 to i32
  ret i32 %v
}

; A byte stored beside other lanes' bytes of the same word.
define internal void @gd.putByteShared(%dx.types.Handle %out, i32 %address, i32 %byte) {
  %word = and i32 %address, -4
  %low = and i32 %address, 3
  %shift = shl i32 %low, 3
  %mask = shl i32 255, %shift
  %keep = xor i32 %mask, -1
  %b = and i32 %byte, 255
  %placed = shl i32 %b, %shift
  %cleared = call i32 @dx.op.atomicBinOp.i32(i32 78, %dx.types.Handle %out, i32 1, i32 %word, i32 undef, i32 undef, i32 %keep)
  %set = call i32 @dx.op.atomicBinOp.i32(i32 78, %dx.types.Handle %out, i32 2, i32 %word, i32 undef, i32 undef, i32 %placed)
  ret void
}

; The end of a step for every lane: each lane holding 32 bits or fewer
; takes the next word of the tile, in lane order, by the sum of the needs
; of the lanes before it, published in the given row of needs (steps
; with no other barrier between them take turns). Returns the next word's address, or 2^32 when a
; word would lie past the tile's end (the same in every lane).
define internal i64 @gd.deal(i32 %lane, i32 %row, %dx.types.Handle %in, i32 %next, i32 %end) {
entry:
  %bufp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 0, i32 %lane
  %cntp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 1, i32 %lane
  %needp = getelementptr [2 x [32 x i32]], [2 x [32 x i32]] addrspace(3)* @gd.need, i32 0, i32 %row, i32 %lane
  %cnt = load i32, i32 addrspace(3)* %cntp
  %low = icmp ule i32 %cnt, 32
  %lowWord = zext i1 %low to i32
  store i32 %lowWord, i32 addrspace(3)* %needp
  call void @gd.sync()
  br label %needs

needs:
  %n = phi i32 [ 0, %entry ], [ %n2, %needs ]
  %needBefore = phi i32 [ 0, %entry ], [ %needBefore2, %needs ]
  %needTotal = phi i32 [ 0, %entry ], [ %needTotal2, %needs ]
  %nnp = getelementptr [2 x [32 x i32]], [2 x [32 x i32]] addrspace(3)* @gd.need, i32 0, i32 %row, i32 %n
  %nn = load i32, i32 addrspace(3)* %nnp
  %needTotal2 = add i32 %needTotal, %nn
  %nlower = icmp ult i32 %n, %lane
  %needBeforeN = add i32 %needBefore, %nn
  %needBefore2 = select i1 %nlower, i32 %needBeforeN, i32 %needBefore
  %n2 = add i32 %n, 1
  %nmore = icmp ult i32 %n2, 32
  br i1 %nmore, label %needs, label %check

check:
  %next64 = zext i32 %next to i64
  %needBytes = shl i32 %needTotal2, 2
  %needBytes64 = zext i32 %needBytes to i64
  %nextEnd64 = add i64 %next64, %needBytes64
  %end64 = zext i32 %end to i64
  %fits = icmp ule i64 %nextEnd64, %end64
  br i1 %fits, label %fitting, label %past

past:
  ret i64 4294967296

fitting:
  br i1 %low, label %load, label %done

load:
  %wordOffset = shl i32 %needBefore2, 2
  %wordAt = add i32 %next, %wordOffset
  %w = call i32 @gd.loadWord(%dx.types.Handle %in, i32 %wordAt)
  %buf = load i64, i64 addrspace(3)* %bufp
  %w64 = zext i32 %w to i64
  %cnt64 = zext i32 %cnt to i64
  %placed = shl i64 %w64, %cnt64
  %merged = or i64 %buf, %placed
  store i64 %merged, i64 addrspace(3)* %bufp
  %cnt2 = add i32 %cnt, 32
  store i32 %cnt2, i32 addrspace(3)* %cntp
  br label %done

done:
  ret i64 %nextEnd64
}

; The end of a block's steps: lane 0 hands the reader's next address and
; the tile's produced bytes back to its own part.
define internal void @gd.settle(i1 %lead, i32 %next, i32 %produced) {
entry:
  br i1 %lead, label %writeBack, label %done

writeBack:
  %nextp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 2
  store i32 %next, i32 addrspace(3)* %nextp
  store i32 %produced, i32 addrspace(3)* @gd.produced
  br label %done

done:
  call void @gd.sync()
  ret void
}

; A stored block's bytes, byte i in lane i mod 32, one step per 32 bytes.
; next, end and produced as for the symbol rounds. Returns 0, or 3 for a
; word past the tile.
define internal i32 @gd.storedSteps(i32 %lane, %dx.types.Handle %in, %dx.types.Handle %out, i32 %outBase, i32 %next0, i32 %end, i32 %produced0, i32 %length) {
entry:
  %lead = icmp eq i32 %lane, 0
  %mineAt = add i32 %produced0, %lane
  br label %step

step:
  %i = phi i32 [ 0, %entry ], [ %i2, %dealtStep ]
  %next = phi i32 [ %next0, %entry ], [ %next2, %dealtStep ]
  %done = icmp uge i32 %i, %length
  br i1 %done, label %finish, label %bytes

bytes:
  %left = sub i32 %length, %i
  %mine = icmp ult i32 %lane, %left
  br i1 %mine, label %byte, label %deal

byte:
  %b = call i32 @gd.bits(%gd.Reader addrspace(3)* @gd.reader, i32 %lane, i32 8)
  %at = add i32 %mineAt, %i
  %address = add i32 %outBase, %at
  call void @gd.putByteShared(%dx.types.Handle %out, i32 %address, i32 %b)
  br label %deal

deal:
  %step5 = lshr i32 %i, 5
  %row = and i32 %step5, 1
  %dealt = call i64 @gd.deal(i32 %lane, i32 %row, %dx.types.Handle %in, i32 %next, i32 %end)
  %truncated = icmp ugt i64 %dealt, 4294967295
  br i1 %truncated, label %past, label %dealtStep

past:
  ret i32 3

dealtStep:
  %next2 = trunc i64 %dealt to i32
  %i2 = add i32 %i, 32
  br label %step

finish:
  %produced = add i32 %produced0, %length
  call void @gd.settle(i1 %lead, i32 %next, i32 %produced)
  ret i32 0
}

; The symbol rounds of a Huffman block, run by every lane with its own
; sub-stream. In a round each lane that read a length in the round before
; reads that match's distance; every other lane reads a literal/length code,
; and those after the first lane that reads the end of block take nothing.
; A lane publishes what it read, then each lane sums the row in lane order:
; where its bytes go (the sum of the bytes of the lanes before it), whether
; the round failed and how. Lane 0 then resolves the round's matches in lane
; order, as they may read each other's bytes, while every lane with 32 bits
; or fewer loads the word the sum of the needs before it gives.
;
; Kinds in the row: 0 idle, 1 no code, 2 literal, 3 end of block, 4 length,
; 5 distance, 6 no distance code, 7 a distance before the tile.
;
; next, end and produced are the reader's and the tile's as the block
; starts; every lane keeps them alike. Returns the block's status (0, 3,
; 7, 8 or 9), the same in every lane; lane 0 writes next and produced back.
define internal i32 @gd.rounds(i32 %lane, %dx.types.Handle %in, %dx.types.Handle %out, i32 %outBase, i32 %tileBytes, i32 %next0, i32 %end, i32 %produced0) {
entry:
  %copyAt = alloca [32 x i32]
  %copyLength = alloca [32 x i32]
  %copyDistance = alloca [32 x i32]
  %bufp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 0, i32 %lane
  %cntp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 1, i32 %lane
  %kindp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.kind, i32 0, i32 %lane
  %yieldp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.yield, i32 0, i32 %lane
  %matchAtp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.matchAt, i32 0, i32 %lane
  %matchLengthp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.matchLength, i32 0, i32 %lane
  %matchDistancep = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.matchDistance, i32 0, i32 %lane
  %litCountsp = getelementptr [16 x i32], [16 x i32] addrspace(3)* @gd.litCounts, i32 0, i32 0
  %litSymbolsp = getelementptr [288 x i32], [288 x i32] addrspace(3)* @gd.litSymbols, i32 0, i32 0
  %distCountsp = getelementptr [16 x i32], [16 x i32] addrspace(3)* @gd.distCounts, i32 0, i32 0
  %distSymbolsp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.distSymbols, i32 0, i32 0
  %lead = icmp eq i32 %lane, 0
  br label %round

round:
  %ended = phi i1 [ false, %entry ], [ %ended2, %loaded ]
  %pending = phi i32 [ 0, %entry ], [ %lengthsSeen2, %loaded ]
  %next = phi i32 [ %next0, %entry ], [ %next2, %loaded ]
  %produced = phi i32 [ %produced0, %entry ], [ %produced2, %loaded ]
  %waiting = phi i1 [ false, %entry ], [ %waiting2, %loaded ]
  %mAt = phi i32 [ 0, %entry ], [ %mAt2, %loaded ]
  %mLength = phi i32 [ 0, %entry ], [ %mLength2, %loaded ]
  %nonePending = icmp eq i32 %pending, 0
  %blockDone = and i1 %ended, %nonePending
  br i1 %blockDone, label %finish, label %read

read:
  %buf = load i64, i64 addrspace(3)* %bufp
  %cnt = load i32, i32 addrspace(3)* %cntp
  br i1 %waiting, label %distance, label %maybeLiteral

distance:
  %de = call i32 @gd.peek(i64 %buf, i32 %cnt, i32 addrspace(3)* %distCountsp, i32 addrspace(3)* %distSymbolsp)
  %ds = ashr i32 %de, 4
  %dl = and i32 %de, 15
  %dsneg = icmp slt i32 %de, 0
  %dsbig = icmp sgt i32 %ds, 29
  %dsbad = or i1 %dsneg, %dsbig
  br i1 %dsbad, label %noDistance, label %distanceExtra

distanceExtra:
  %dbp = getelementptr [30 x i32], [30 x i32]* @gd.distanceBase, i32 0, i32 %ds
  %db = load i32, i32* %dbp
  %dxp = getelementptr [30 x i32], [30 x i32]* @gd.distanceExtra, i32 0, i32 %ds
  %dx = load i32, i32* %dxp
  %dtake = add i32 %dl, %dx
  %dshort = icmp ugt i32 %dtake, %cnt
  br i1 %dshort, label %noDistance, label %distanceValue

distanceValue:
  %dv = call i32 @gd.field(i64 %buf, i32 %dl, i32 %dx)
  %dist = add i32 %db, %dv
  %tooFar = icmp ugt i32 %dist, %mAt
  %dkind = select i1 %tooFar, i32 7, i32 5
  br label %publish

noDistance:
  br label %publish

maybeLiteral:
  br i1 %ended, label %idle, label %literal

idle:
  br label %publish

literal:
  %le = call i32 @gd.peek(i64 %buf, i32 %cnt, i32 addrspace(3)* %litCountsp, i32 addrspace(3)* %litSymbolsp)
  %ls = ashr i32 %le, 4
  %ll = and i32 %le, 15
  %lsneg = icmp slt i32 %le, 0
  %lsbig = icmp sgt i32 %ls, 285
  %lsbad = or i1 %lsneg, %lsbig
  br i1 %lsbad, label %noCode, label %literalKind

noCode:
  br label %publish

literalKind:
  %isLiteral = icmp ult i32 %ls, 256
  br i1 %isLiteral, label %aLiteral, label %notLiteral

aLiteral:
  br label %publish

notLiteral:
  %isEnd = icmp eq i32 %ls, 256
  br i1 %isEnd, label %anEnd, label %length

anEnd:
  br label %publish

length:
  %li = sub i32 %ls, 257
  %lbp = getelementptr [29 x i32], [29 x i32]* @gd.lengthBase, i32 0, i32 %li
  %lb = load i32, i32* %lbp
  %lxp = getelementptr [29 x i32], [29 x i32]* @gd.lengthExtra, i32 0, i32 %li
  %lx = load i32, i32* %lxp
  %ltake = add i32 %ll, %lx
  %lshort = icmp ugt i32 %ltake, %cnt
  br i1 %lshort, label %noCode, label %lengthValue

lengthValue:
  %lv = call i32 @gd.field(i64 %buf, i32 %ll, i32 %lx)
  %mlength = add i32 %lb, %lv
  br label %publish

publish:
  %kind = phi i32 [ %dkind, %distanceValue ], [ 6, %noDistance ], [ 0, %idle ], [ 1, %noCode ], [ 2, %aLiteral ], [ 3, %anEnd ], [ 4, %lengthValue ]
  %take = phi i32 [ %dtake, %distanceValue ], [ 0, %noDistance ], [ 0, %idle ], [ 0, %noCode ], [ %ll, %aLiteral ], [ %ll, %anEnd ], [ %ltake, %lengthValue ]
  %yield = phi i32 [ 0, %distanceValue ], [ 0, %noDistance ], [ 0, %idle ], [ 0, %noCode ], [ 1, %aLiteral ], [ 0, %anEnd ], [ %mlength, %lengthValue ]
  %value = phi i32 [ %dist, %distanceValue ], [ 0, %noDistance ], [ 0, %idle ], [ 0, %noCode ], [ %ls, %aLiteral ], [ 0, %anEnd ], [ 0, %lengthValue ]
  store i32 %kind, i32 addrspace(3)* %kindp
  store i32 %yield, i32 addrspace(3)* %yieldp
  store i32 %mAt, i32 addrspace(3)* %matchAtp
  store i32 %mLength, i32 addrspace(3)* %matchLengthp
  store i32 %value, i32 addrspace(3)* %matchDistancep
  call void @gd.sync()
  br label %sum

; The row in lane order. stopped: a lane before k read the end of block, so
; the literal/length lanes from k on take nothing.
sum:
  %k = phi i32 [ 0, %publish ], [ %k2, %sum ]
  %status = phi i32 [ 0, %publish ], [ %status2, %sum ]
  %stopped = phi i1 [ false, %publish ], [ %stopped2, %sum ]
  %before = phi i32 [ 0, %publish ], [ %before2, %sum ]
  %total = phi i32 [ 0, %publish ], [ %total2, %sum ]
  %lengthsSeen = phi i32 [ 0, %publish ], [ %lengthsSeen2, %sum ]
  %mine = phi i1 [ false, %publish ], [ %mine2, %sum ]
  %kkp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.kind, i32 0, i32 %k
  %kk = load i32, i32 addrspace(3)* %kkp
  %kyp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.yield, i32 0, i32 %k
  %ky = load i32, i32 addrspace(3)* %kyp
  %isDistance = icmp eq i32 %kk, 5
  %isLiteralK = icmp eq i32 %kk, 2
  %isEndK = icmp eq i32 %kk, 3
  %isLengthK = icmp eq i32 %kk, 4
  %isNoCode = icmp eq i32 %kk, 1
  %symbolK = or i1 %isLiteralK, %isLengthK
  %readsK = or i1 %symbolK, %isEndK
  %going = xor i1 %stopped, true
  %readsNow = and i1 %readsK, %going
  %acceptedK = or i1 %isDistance, %readsNow
  %isMe = icmp eq i32 %k, %lane
  %mine2 = select i1 %isMe, i1 %acceptedK, i1 %mine
  %noCodeNow = and i1 %isNoCode, %going
  %noDistanceK = icmp eq i32 %kk, 6
  %tooFarK = icmp eq i32 %kk, 7
  %codeError = or i1 %noCodeNow, %noDistanceK
  %errorA = select i1 %codeError, i32 7, i32 0
  %errorK = select i1 %tooFarK, i32 8, i32 %errorA
  %noStatus = icmp eq i32 %status, 0
  %status2 = select i1 %noStatus, i32 %errorK, i32 %status
  %counted = and i1 %symbolK, %going
  %bytesK = select i1 %counted, i32 %ky, i32 0
  %total2 = add i32 %total, %bytesK
  %lower = icmp ult i32 %k, %lane
  %beforeK = add i32 %before, %bytesK
  %before2 = select i1 %lower, i32 %beforeK, i32 %before
  %lengthNow = and i1 %isLengthK, %going
  %lengthOne = zext i1 %lengthNow to i32
  %lengthsSeen2 = add i32 %lengthsSeen, %lengthOne
  %endNow = and i1 %isEndK, %going
  %stopped2 = or i1 %stopped, %endNow
  %kap = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.matchAt, i32 0, i32 %k
  %ka = load i32, i32 addrspace(3)* %kap
  %klp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.matchLength, i32 0, i32 %k
  %kl = load i32, i32 addrspace(3)* %klp
  %kdp = getelementptr [32 x i32], [32 x i32] addrspace(3)* @gd.matchDistance, i32 0, i32 %k
  %kd = load i32, i32 addrspace(3)* %kdp
  %copyLengthK = select i1 %isDistance, i32 %kl, i32 0
  %cap = getelementptr [32 x i32], [32 x i32]* %copyAt, i32 0, i32 %k
  store i32 %ka, i32* %cap
  %clp = getelementptr [32 x i32], [32 x i32]* %copyLength, i32 0, i32 %k
  store i32 %copyLengthK, i32* %clp
  %cdp = getelementptr [32 x i32], [32 x i32]* %copyDistance, i32 0, i32 %k
  store i32 %kd, i32* %cdp
  %k2 = add i32 %k, 1
  %kmore = icmp ult i32 %k2, 32
  br i1 %kmore, label %sum, label %summed

summed:
  %room = sub i32 %tileBytes, %produced
  %over = icmp ugt i32 %total2, %room
  %stillOk = icmp eq i32 %status2, 0
  %sizeBad = and i1 %over, %stillOk
  %status3 = select i1 %sizeBad, i32 9, i32 %status2
  %roundFailed = icmp ne i32 %status3, 0
  br i1 %roundFailed, label %fail, label %accept

fail:
  ret i32 %status3

accept:
  %ended2 = or i1 %ended, %stopped2
  %produced2 = add i32 %produced, %total2
  %at = add i32 %produced, %before2
  br i1 %mine2, label %consume, label %ask

consume:
  %taken = call i32 @gd.bits(%gd.Reader addrspace(3)* @gd.reader, i32 %lane, i32 %take)
  %writesLiteral = icmp eq i32 %kind, 2
  br i1 %writesLiteral, label %putLiteral, label %ask

putLiteral:
  %laddr = add i32 %outBase, %at
  call void @gd.putByteShared(%dx.types.Handle %out, i32 %laddr, i32 %value)
  br label %ask

ask:
  %readLength = icmp eq i32 %kind, 4
  %waiting2 = and i1 %mine2, %readLength
  %mAt2 = select i1 %waiting2, i32 %at, i32 0
  %mLength2 = select i1 %waiting2, i32 %yield, i32 0
  %dealt = call i64 @gd.deal(i32 %lane, i32 0, %dx.types.Handle %in, i32 %next, i32 %end)
  %truncated = icmp ugt i64 %dealt, 4294967295
  br i1 %truncated, label %truncatedRound, label %dealtRound

truncatedRound:
  ret i32 3

dealtRound:
  %next2 = trunc i64 %dealt to i32
  br i1 %lead, label %copies, label %loaded

; Lane 0 resolves the matches whose distances this round read.
copies:
  %c = phi i32 [ 0, %dealtRound ], [ %c2, %copyNext ]
  %ccp = getelementptr [32 x i32], [32 x i32]* %copyLength, i32 0, i32 %c
  %cl = load i32, i32* %ccp
  %cnone = icmp eq i32 %cl, 0
  br i1 %cnone, label %copyNext, label %copyStart

copyStart:
  %cap2 = getelementptr [32 x i32], [32 x i32]* %copyAt, i32 0, i32 %c
  %ca = load i32, i32* %cap2
  %cdp2 = getelementptr [32 x i32], [32 x i32]* %copyDistance, i32 0, i32 %c
  %cd = load i32, i32* %cdp2
  %copyTo = add i32 %outBase, %ca
  %copyFrom = sub i32 %copyTo, %cd
  br label %copy

copy:
  %ck = phi i32 [ 0, %copyStart ], [ %ck2, %copy ]
  %cfrom = add i32 %copyFrom, %ck
  %cto = add i32 %copyTo, %ck
  %cb = call i32 @gd.getByte(%dx.types.Handle %out, i32 %cfrom)
  call void @gd.putByte(%dx.types.Handle %out, i32 %cto, i32 %cb)
  %ck2 = add i32 %ck, 1
  %ckmore = icmp ult i32 %ck2, %cl
  br i1 %ckmore, label %copy, label %copyNext

copyNext:
  %c2 = add i32 %c, 1
  %cmore = icmp ult i32 %c2, 32
  br i1 %cmore, label %copies, label %loaded

loaded:
  br label %round

finish:
  call void @gd.settle(i1 %lead, i32 %next, i32 %produced)
  ret i32 0
}

; ---- One tile: all lanes -----------------------------------------------------------

; Decodes the tile between the reader's next and end addresses into
; tileBytes output bytes at outBase, every lane taking the same path.
; Statuses: 0 decoded, else those of a block and its rounds.
define internal i32 @gd.tile(i32 %lane, %dx.types.Handle %in, %dx.types.Handle %out, i32 %outBase, i32 %tileBytes) {
entry:
  %lead = icmp eq i32 %lane, 0
  %nextp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 2
  %endp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 3
  br label %block

block:
  %first = phi i1 [ true, %entry ], [ false, %nextBlock ]
  call void @gd.sync()
  br i1 %lead, label %serial, label %shared

serial:
  %answer = call i32 @gd.block(%gd.Reader addrspace(3)* @gd.reader, %dx.types.Handle %in, %dx.types.Handle %out, i32 %outBase, i32 %tileBytes, i1 %first)
  store i32 %answer, i32 addrspace(3)* @gd.action
  br label %shared

shared:
  call void @gd.sync()
  %action = load i32, i32 addrspace(3)* @gd.action
  %next = load i32, i32 addrspace(3)* %nextp
  %end = load i32, i32 addrspace(3)* %endp
  %produced = load i32, i32 addrspace(3)* @gd.produced
  call void @gd.sync()
  %status = and i32 %action, 255
  %failed = icmp ne i32 %status, 0
  br i1 %failed, label %fail, label %kind

fail:
  ret i32 %status

kind:
  %roundsBit = and i32 %action, 256
  %hasRounds = icmp ne i32 %roundsBit, 0
  %storedBit = and i32 %action, 1024
  %hasStored = icmp ne i32 %storedBit, 0
  br i1 %hasRounds, label %rounds, label %maybeStored

maybeStored:
  br i1 %hasStored, label %stored, label %after

stored:
  %storedLength = lshr i32 %action, 16
  %storedStatus = call i32 @gd.storedSteps(i32 %lane, %dx.types.Handle %in, %dx.types.Handle %out, i32 %outBase, i32 %next, i32 %end, i32 %produced, i32 %storedLength)
  %storedFailed = icmp ne i32 %storedStatus, 0
  br i1 %storedFailed, label %storedFail, label %after

storedFail:
  ret i32 %storedStatus

rounds:
  %roundsStatus = call i32 @gd.rounds(i32 %lane, %dx.types.Handle %in, %dx.types.Handle %out, i32 %outBase, i32 %tileBytes, i32 %next, i32 %end, i32 %produced)
  %roundsFailed = icmp ne i32 %roundsStatus, 0
  br i1 %roundsFailed, label %roundsFail, label %after

roundsFail:
  ret i32 %roundsStatus

after:
  %finalBit = and i32 %action, 512
  %final = icmp ne i32 %finalBit, 0
  br i1 %final, label %tileEnd, label %nextBlock

nextBlock:
  br label %block

tileEnd:
  %producedEnd = load i32, i32 addrspace(3)* @gd.produced
  %whole = icmp eq i32 %producedEnd, %tileBytes
  %tileStatus = select i1 %whole, i32 0, i32 9
  ret i32 %tileStatus
}

; ---- One stream -------------------------------------------------------------------

; Checks a stream's header and tile offsets against t0 and its output
; against u0, then decodes its tiles. 0 decoded, 1 a malformed header or
; control entry, 2 an output that does not fit, else the tile's status;
; every lane reads the same words and takes the same path.
define internal i32 @gd.stream(i32 %lane, %dx.types.Handle %in, %dx.types.Handle %out, %dx.types.Handle %control, i32 %stream) {
entry:
  %lead = icmp eq i32 %lane, 0
  %inSize = call i32 @gd.size(%dx.types.Handle %in)
  %outSize = call i32 @gd.size(%dx.types.Handle %out)
  %controlSize = call i32 @gd.size(%dx.types.Handle %control)
  %stream64 = zext i32 %stream to i64
  %entryAt64a = mul i64 %stream64, 8
  %entryAt64 = add i64 %entryAt64a, 4
  %entryEnd = add i64 %entryAt64, 8
  %controlSize64 = zext i32 %controlSize to i64
  %entryFits = icmp ule i64 %entryEnd, %controlSize64
  br i1 %entryFits, label %readEntry, label %bad

readEntry:
  %entryAt = trunc i64 %entryAt64 to i32
  %inOffset = call i32 @gd.loadWord(%dx.types.Handle %control, i32 %entryAt)
  %outAt = add i32 %entryAt, 4
  %outOffset = call i32 @gd.loadWord(%dx.types.Handle %control, i32 %outAt)
  %inMisaligned = and i32 %inOffset, 3
  %outMisaligned = and i32 %outOffset, 3
  %misaligned = or i32 %inMisaligned, %outMisaligned
  %aligned = icmp eq i32 %misaligned, 0
  %inOffset64 = zext i32 %inOffset to i64
  %inSize64 = zext i32 %inSize to i64
  %headerEnd = add i64 %inOffset64, 8
  %headerFits = icmp ule i64 %headerEnd, %inSize64
  %entryGood = and i1 %aligned, %headerFits
  br i1 %entryGood, label %header, label %bad

header:
  %w0 = call i32 @gd.loadWord(%dx.types.Handle %in, i32 %inOffset)
  %w1at = add i32 %inOffset, 4
  %w1 = call i32 @gd.loadWord(%dx.types.Handle %in, i32 %w1at)
  %id = and i32 %w0, 65535
  %idGood = icmp eq i32 %id, 64260
  %tiles = lshr i32 %w0, 16
  %sizeClass = and i32 %w1, 3
  %classGood = icmp eq i32 %sizeClass, 1
  %reserved = lshr i32 %w1, 20
  %reservedGood = icmp eq i32 %reserved, 0
  %last0 = lshr i32 %w1, 2
  %last = and i32 %last0, 262143
  %lastGood = icmp ule i32 %last, 65536
  %noTiles = icmp eq i32 %tiles, 0
  %noLast = icmp eq i32 %last, 0
  %emptyGood = icmp eq i1 %noTiles, %noLast
  %tiles64 = zext i32 %tiles to i64
  %table64 = mul i64 %tiles64, 4
  %dataStart64 = add i64 %headerEnd, %table64
  %tableFits = icmp ule i64 %dataStart64, %inSize64
  %g1 = and i1 %idGood, %classGood
  %g2 = and i1 %reservedGood, %lastGood
  %g3 = and i1 %emptyGood, %tableFits
  %g12 = and i1 %g1, %g2
  %headerGood = and i1 %g12, %g3
  br i1 %headerGood, label %sizes, label %bad

sizes:
  %full64 = sub i64 %tiles64, 1
  %fullBytes64 = mul i64 %full64, 65536
  %last64 = zext i32 %last to i64
  %bytes64a = add i64 %fullBytes64, %last64
  %bytes64 = select i1 %noTiles, i64 0, i64 %bytes64a
  %outOffset64 = zext i32 %outOffset to i64
  %outEnd = add i64 %outOffset64, %bytes64
  %outSize64 = zext i32 %outSize to i64
  %outFits = icmp ule i64 %outEnd, %outSize64
  %dataStart = trunc i64 %dataStart64 to i32
  %tableAt = add i32 %inOffset, 8
  br i1 %outFits, label %tile, label %tooSmall

tile:
  %t = phi i32 [ 0, %sizes ], [ %t2, %tileDone ]
  %tdone = icmp uge i32 %t, %tiles
  br i1 %tdone, label %good, label %tileBounds

tileBounds:
  %t4 = shl i32 %t, 2
  %offAt = add i32 %tableAt, %t4
  %off = call i32 @gd.loadWord(%dx.types.Handle %in, i32 %offAt)
  %t2 = add i32 %t, 1
  %lastTile = icmp eq i32 %t2, %tiles
  br i1 %lastTile, label %lastEnd, label %nextEnd

nextEnd:
  %nextAt = add i32 %offAt, 4
  %nextOff = call i32 @gd.loadWord(%dx.types.Handle %in, i32 %nextAt)
  %nextOff64 = zext i32 %nextOff to i64
  %nextEnd64 = add i64 %dataStart64, %nextOff64
  br label %bounds

lastEnd:
  br label %bounds

bounds:
  %end64 = phi i64 [ %nextEnd64, %nextEnd ], [ %inSize64, %lastEnd ]
  %off64 = zext i32 %off to i64
  %begin64 = add i64 %dataStart64, %off64
  %ordered = icmp ule i64 %begin64, %end64
  %inside = icmp ule i64 %end64, %inSize64
  %firstTile = icmp eq i32 %t, 0
  %offZero = icmp eq i32 %off, 0
  %firstRule = select i1 %firstTile, i1 %offZero, i1 true
  %offAligned = and i32 %off, 3
  %offAlignedGood = icmp eq i32 %offAligned, 0
  %b1 = and i1 %ordered, %inside
  %b2 = and i1 %firstRule, %offAlignedGood
  %boundsGood = and i1 %b1, %b2
  br i1 %boundsGood, label %decodeTile, label %bad

decodeTile:
  %begin = trunc i64 %begin64 to i32
  %end = trunc i64 %end64 to i32
  %tileAt = shl i32 %t, 16
  %tileOut = add i32 %outOffset, %tileAt
  %tileBytes = select i1 %lastTile, i32 %last, i32 65536
  br i1 %lead, label %setReader, label %runTile

; Lane 0 sets the reader up; the tile's first barrier shows it to the rest.
setReader:
  %nextp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 2
  store i32 %begin, i32 addrspace(3)* %nextp
  %endp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 3
  store i32 %end, i32 addrspace(3)* %endp
  %failp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 4
  store i32 0, i32 addrspace(3)* %failp
  %usedp = getelementptr %gd.Reader, %gd.Reader addrspace(3)* @gd.reader, i32 0, i32 5
  store i32 0, i32 addrspace(3)* %usedp
  br label %runTile

runTile:
  %status = call i32 @gd.tile(i32 %lane, %dx.types.Handle %in, %dx.types.Handle %out, i32 %tileOut, i32 %tileBytes)
  %tileFailed = icmp ne i32 %status, 0
  br i1 %tileFailed, label %tileError, label %tileDone

tileDone:
  br label %tile

tileError:
  ret i32 %status

good:
  ret i32 0

bad:
  ret i32 1

tooSmall:
  ret i32 2
}

declare i32 @dx.op.threadIdInGroup.i32(i32, i32) nounwind readnone
declare i32 @dx.op.groupId.i32(i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind
declare %dx.types.Dimensions @dx.op.getDimensions(i32, %dx.types.Handle, i32) nounwind readonly
declare i32 @dx.op.atomicBinOp.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32) nounwind
declare void @dx.op.barrier(i32, i32) nounwind noduplicate

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 0}
!2 = !{!3, !5, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.ByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i32 0, null}
!5 = !{!6, !7, !8}
!6 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!7 = !{i32 1, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 1, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!8 = !{i32 2, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 2, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!9 = !{void ()* @main, !"main", null, !2, !10}
!10 = !{i32 4, !11}
!11 = !{i32 32, i32 1, i32 1}
