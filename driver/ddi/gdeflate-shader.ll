; The decompression shader the GDeflate meta command carries: one thread
; group of 32 lanes per stream. Lane 0 decodes the stream; it keeps the 32
; sub-stream bit buffers itself, so the steps, refills and symbol rounds of
; the format are taken in exactly the order the format defines.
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
; Output bytes are written as whole words, read back and merged, so an
; output region should start on a word boundary that no other stream's
; region shares.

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

define void @main() {
entry:
  %lane = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 0)
  %first = icmp eq i32 %lane, 0
  br i1 %first, label %decode, label %done

decode:
  %stream = call i32 @dx.op.groupId.i32(i32 94, i32 0)
  %in = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %control = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 1, i32 1, i1 false)
  %status = call i32 @gd.stream(%dx.types.Handle %in, %dx.types.Handle %out, %dx.types.Handle %control, i32 %stream)
  %failed = icmp ne i32 %status, 0
  br i1 %failed, label %count, label %done

count:
  %old = call i32 @dx.op.atomicBinOp.i32(i32 78, %dx.types.Handle %control, i32 0, i32 0, i32 undef, i32 undef, i32 1)
  br label %done

done:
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
define internal void @gd.load(%gd.Reader* %r, %dx.types.Handle %in, i32 %lane) {
entry:
  %nextp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 2
  %endp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 3
  %next = load i32, i32* %nextp
  %end = load i32, i32* %endp
  %room = sub i32 %end, %next
  %past = icmp ult i32 %room, 4
  %before = icmp ugt i32 %next, %end
  %bad = or i1 %past, %before
  br i1 %bad, label %fail, label %load

fail:
  %failp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 4
  store i32 1, i32* %failp
  ret void

load:
  %w = call i32 @gd.loadWord(%dx.types.Handle %in, i32 %next)
  %bufp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 0, i32 %lane
  %cntp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 1, i32 %lane
  %buf = load i64, i64* %bufp
  %cnt = load i32, i32* %cntp
  %w64 = zext i32 %w to i64
  %cnt64 = zext i32 %cnt to i64
  %placed = shl i64 %w64, %cnt64
  %merged = or i64 %buf, %placed
  store i64 %merged, i64* %bufp
  %cnt2 = add i32 %cnt, 32
  store i32 %cnt2, i32* %cntp
  %next2 = add i32 %next, 4
  store i32 %next2, i32* %nextp
  ret void
}

define internal i1 @gd.failed(%gd.Reader* %r) {
  %failp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 4
  %f = load i32, i32* %failp
  %b = icmp ne i32 %f, 0
  ret i1 %b
}

; The end of a step: every lane holding 32 bits or fewer loads a word, in
; lane order.
define internal void @gd.refill(%gd.Reader* %r, %dx.types.Handle %in) {
entry:
  br label %loop

loop:
  %lane = phi i32 [ 0, %entry ], [ %nextLane, %step ]
  %f = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %f, label %done, label %check

check:
  %cntp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 1, i32 %lane
  %cnt = load i32, i32* %cntp
  %low = icmp ule i32 %cnt, 32
  br i1 %low, label %load, label %step

load:
  call void @gd.load(%gd.Reader* %r, %dx.types.Handle %in, i32 %lane)
  br label %step

step:
  %nextLane = add i32 %lane, 1
  %more = icmp ult i32 %nextLane, 32
  br i1 %more, label %loop, label %done

done:
  ret void
}

; The next n bits (at most 32) of a lane; a lane holding fewer fails.
define internal i32 @gd.bits(%gd.Reader* %r, i32 %lane, i32 %n) {
entry:
  %cntp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 1, i32 %lane
  %cnt = load i32, i32* %cntp
  %short = icmp ugt i32 %n, %cnt
  br i1 %short, label %fail, label %take

fail:
  %failp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 4
  store i32 1, i32* %failp
  ret i32 0

take:
  %bufp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 0, i32 %lane
  %buf = load i64, i64* %bufp
  %n64 = zext i32 %n to i64
  %one = shl i64 1, %n64
  %mask = sub i64 %one, 1
  %v64 = and i64 %buf, %mask
  %v = trunc i64 %v64 to i32
  %rest = lshr i64 %buf, %n64
  store i64 %rest, i64* %bufp
  %cnt2 = sub i32 %cnt, %n
  store i32 %cnt2, i32* %cntp
  %lane0 = icmp eq i32 %lane, 0
  br i1 %lane0, label %count, label %done

count:
  %usedp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 5
  %used = load i32, i32* %usedp
  %used2 = add i32 %used, %n
  store i32 %used2, i32* %usedp
  br label %done

done:
  ret i32 %v
}

; ---- Huffman codes -----------------------------------------------------------------

; Counts per code length (counts[0..15]) and the symbols in canonical order
; of a list of code lengths; false for an over-subscribed code. An
; incomplete code is kept: its missing codes fail to decode.
define internal i1 @gd.build(i32* %lengths, i32 %n, i32* %counts, i32* %symbols) {
entry:
  %offsets = alloca [16 x i32]
  br label %clear

clear:
  %c = phi i32 [ 0, %entry ], [ %c2, %clear ]
  %cp = getelementptr i32, i32* %counts, i32 %c
  store i32 0, i32* %cp
  %c2 = add i32 %c, 1
  %cmore = icmp ult i32 %c2, 16
  br i1 %cmore, label %clear, label %tally

tally:
  %t = phi i32 [ 0, %clear ], [ %t2, %tallyNext ]
  %tdone = icmp uge i32 %t, %n
  br i1 %tdone, label %check, label %tallyOne

tallyOne:
  %lp = getelementptr i32, i32* %lengths, i32 %t
  %l = load i32, i32* %lp
  %countp = getelementptr i32, i32* %counts, i32 %l
  %count = load i32, i32* %countp
  %count2 = add i32 %count, 1
  store i32 %count2, i32* %countp
  br label %tallyNext

tallyNext:
  %t2 = add i32 %t, 1
  br label %tally

check:
  %b = phi i32 [ 1, %tally ], [ %b2, %checkNext ]
  %left = phi i32 [ 1, %tally ], [ %left3, %checkNext ]
  %left2 = shl i32 %left, 1
  %bp = getelementptr i32, i32* %counts, i32 %b
  %bc = load i32, i32* %bp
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
  %ocp = getelementptr i32, i32* %counts, i32 %o
  %oc = load i32, i32* %ocp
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
  %slp = getelementptr i32, i32* %lengths, i32 %s
  %sl = load i32, i32* %slp
  %coded = icmp ne i32 %sl, 0
  br i1 %coded, label %placeIt, label %placeNext

placeIt:
  %sop = getelementptr [16 x i32], [16 x i32]* %offsets, i32 0, i32 %sl
  %so = load i32, i32* %sop
  %symp = getelementptr i32, i32* %symbols, i32 %so
  store i32 %s, i32* %symp
  %so2 = add i32 %so, 1
  store i32 %so2, i32* %sop
  br label %placeNext

placeNext:
  %s2 = add i32 %s, 1
  br label %place

built:
  ret i1 true
}

; One symbol of a lane, read a bit at a time against the canonical code;
; -1 when no code matches.
define internal i32 @gd.decode(%gd.Reader* %r, i32 %lane, i32* %counts, i32* %symbols) {
entry:
  br label %loop

loop:
  %len = phi i32 [ 1, %entry ], [ %len2, %next ]
  %code = phi i32 [ 0, %entry ], [ %code3, %next ]
  %first = phi i32 [ 0, %entry ], [ %first3, %next ]
  %index = phi i32 [ 0, %entry ], [ %index2, %next ]
  %bit = call i32 @gd.bits(%gd.Reader* %r, i32 %lane, i32 1)
  %code2 = or i32 %code, %bit
  %cp = getelementptr i32, i32* %counts, i32 %len
  %count = load i32, i32* %cp
  %limit = add i32 %first, %count
  %hit = icmp slt i32 %code2, %limit
  br i1 %hit, label %found, label %next

found:
  %within = sub i32 %code2, %first
  %at = add i32 %index, %within
  %sp = getelementptr i32, i32* %symbols, i32 %at
  %sym = load i32, i32* %sp
  ret i32 %sym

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

; ---- One tile -------------------------------------------------------------------

; Decodes the tile between the reader's next and end addresses into
; tileBytes output bytes at outBase. Statuses: 0 decoded, 3 read past the
; tile, 4 block type 3, 5 stored length, 6 code lengths, 7 bad code,
; 8 distance before the tile, 9 tile size.
define internal i32 @gd.tile(%gd.Reader* %r, %dx.types.Handle %in, %dx.types.Handle %out, i32 %outBase, i32 %tileBytes) {
entry:
  %lengths = alloca [320 x i32]
  %codeLengths = alloca [19 x i32]
  %litCounts = alloca [16 x i32]
  %litSymbols = alloca [288 x i32]
  %distCounts = alloca [16 x i32]
  %distSymbols = alloca [32 x i32]
  %clCounts = alloca [16 x i32]
  %clSymbols = alloca [19 x i32]
  %waiting = alloca [32 x i32]
  %matchAt = alloca [32 x i32]
  %matchLength = alloca [32 x i32]
  %producedp = alloca i32
  %finalp = alloca i32
  %statusp = alloca i32
  %lengthsp = getelementptr [320 x i32], [320 x i32]* %lengths, i32 0, i32 0
  %clp = getelementptr [19 x i32], [19 x i32]* %codeLengths, i32 0, i32 0
  %litCountsp = getelementptr [16 x i32], [16 x i32]* %litCounts, i32 0, i32 0
  %litSymbolsp = getelementptr [288 x i32], [288 x i32]* %litSymbols, i32 0, i32 0
  %distCountsp = getelementptr [16 x i32], [16 x i32]* %distCounts, i32 0, i32 0
  %distSymbolsp = getelementptr [32 x i32], [32 x i32]* %distSymbols, i32 0, i32 0
  %clCountsp = getelementptr [16 x i32], [16 x i32]* %clCounts, i32 0, i32 0
  %clSymbolsp = getelementptr [19 x i32], [19 x i32]* %clSymbols, i32 0, i32 0
  store i32 0, i32* %producedp
  store i32 0, i32* %finalp
  br label %init

init:
  %il = phi i32 [ 0, %entry ], [ %il2, %init ]
  %ibp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 0, i32 %il
  store i64 0, i64* %ibp
  %icp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 1, i32 %il
  store i32 0, i32* %icp
  call void @gd.load(%gd.Reader* %r, %dx.types.Handle %in, i32 %il)
  %il2 = add i32 %il, 1
  %imore = icmp ult i32 %il2, 32
  br i1 %imore, label %init, label %initDone

initDone:
  %initFailed = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %initFailed, label %truncated, label %block

block:
  %header = call i32 @gd.bits(%gd.Reader* %r, i32 0, i32 3)
  call void @gd.refill(%gd.Reader* %r, %dx.types.Handle %in)
  %hf = call i1 @gd.failed(%gd.Reader* %r)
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
  %usedp = getelementptr %gd.Reader, %gd.Reader* %r, i32 0, i32 5
  %used = load i32, i32* %usedp
  %negUsed = sub i32 0, %used
  %align = and i32 %negUsed, 7
  %skip = call i32 @gd.bits(%gd.Reader* %r, i32 0, i32 %align)
  %len = call i32 @gd.bits(%gd.Reader* %r, i32 0, i32 16)
  call void @gd.refill(%gd.Reader* %r, %dx.types.Handle %in)
  %nlen = call i32 @gd.bits(%gd.Reader* %r, i32 0, i32 16)
  call void @gd.refill(%gd.Reader* %r, %dx.types.Handle %in)
  %sf = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %sf, label %truncated, label %storedCheck

storedCheck:
  %both = xor i32 %len, %nlen
  %complement = icmp eq i32 %both, 65535
  br i1 %complement, label %storedRoom, label %badStored

badStored:
  ret i32 5

storedRoom:
  %sp0 = load i32, i32* %producedp
  %sroom = sub i32 %tileBytes, %sp0
  %sfits = icmp ule i32 %len, %sroom
  br i1 %sfits, label %storedLoop, label %badSize

storedLoop:
  %si = phi i32 [ 0, %storedRoom ], [ %si2, %storedNext ]
  %sdone = icmp uge i32 %si, %len
  br i1 %sdone, label %blockEnd, label %storedByte

storedByte:
  %slane = and i32 %si, 31
  %byte = call i32 @gd.bits(%gd.Reader* %r, i32 %slane, i32 8)
  %sp = load i32, i32* %producedp
  %saddr = add i32 %outBase, %sp
  call void @gd.putByte(%dx.types.Handle %out, i32 %saddr, i32 %byte)
  %sp2 = add i32 %sp, 1
  store i32 %sp2, i32* %producedp
  %si2 = add i32 %si, 1
  %lastLane = icmp eq i32 %slane, 31
  %lastByte = icmp eq i32 %si2, %len
  %stepEnd = or i1 %lastLane, %lastByte
  br i1 %stepEnd, label %storedRefill, label %storedNext

storedRefill:
  call void @gd.refill(%gd.Reader* %r, %dx.types.Handle %in)
  %srf = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %srf, label %truncated, label %storedNext

storedNext:
  br label %storedLoop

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
  %flp = getelementptr i32, i32* %lengthsp, i32 %fi
  store i32 %fl, i32* %flp
  %fi2 = add i32 %fi, 1
  %fmore = icmp ult i32 %fi2, 288
  br i1 %fmore, label %fixedLengths, label %fixedDistances

fixedDistances:
  %fd = phi i32 [ 288, %fixedLengths ], [ %fd2, %fixedDistances ]
  %fdp = getelementptr i32, i32* %lengthsp, i32 %fd
  store i32 5, i32* %fdp
  %fd2 = add i32 %fd, 1
  %fdmore = icmp ult i32 %fd2, 318
  br i1 %fdmore, label %fixedDistances, label %fixedBuild

fixedBuild:
  %fok1 = call i1 @gd.build(i32* %lengthsp, i32 288, i32* %litCountsp, i32* %litSymbolsp)
  %fdl = getelementptr i32, i32* %lengthsp, i32 288
  %fok2 = call i1 @gd.build(i32* %fdl, i32 30, i32* %distCountsp, i32* %distSymbolsp)
  br label %symbols

; Dynamic codes: HLIT, HDIST, HCLEN in lane 0; the code-length code lengths
; one per lane; then the code lengths, a symbol per lane and step.
dynamic:
  %hlit5 = call i32 @gd.bits(%gd.Reader* %r, i32 0, i32 5)
  %hdist5 = call i32 @gd.bits(%gd.Reader* %r, i32 0, i32 5)
  %hclen4 = call i32 @gd.bits(%gd.Reader* %r, i32 0, i32 4)
  %hlit = add i32 %hlit5, 257
  %hdist = add i32 %hdist5, 1
  %hclen = add i32 %hclen4, 4
  call void @gd.refill(%gd.Reader* %r, %dx.types.Handle %in)
  br label %clClear

clClear:
  %cc = phi i32 [ 0, %dynamic ], [ %cc2, %clClear ]
  %ccp = getelementptr i32, i32* %clp, i32 %cc
  store i32 0, i32* %ccp
  %cc2 = add i32 %cc, 1
  %ccmore = icmp ult i32 %cc2, 19
  br i1 %ccmore, label %clClear, label %clRead

clRead:
  %ci = phi i32 [ 0, %clClear ], [ %ci2, %clRead ]
  %orderp = getelementptr [19 x i32], [19 x i32]* @gd.codeLengthOrder, i32 0, i32 %ci
  %order = load i32, i32* %orderp
  %clv = call i32 @gd.bits(%gd.Reader* %r, i32 %ci, i32 3)
  %clvp = getelementptr i32, i32* %clp, i32 %order
  store i32 %clv, i32* %clvp
  %ci2 = add i32 %ci, 1
  %cimore = icmp ult i32 %ci2, %hclen
  br i1 %cimore, label %clRead, label %clDone

clDone:
  call void @gd.refill(%gd.Reader* %r, %dx.types.Handle %in)
  %clf = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %clf, label %truncated, label %clCheck

clCheck:
  %litOver = icmp ugt i32 %hlit, 286
  %distOver = icmp ugt i32 %hdist, 30
  %anyOver = or i1 %litOver, %distOver
  br i1 %anyOver, label %badLengths, label %clBuild

clBuild:
  %clok = call i1 @gd.build(i32* %clp, i32 19, i32* %clCountsp, i32* %clSymbolsp)
  %total = add i32 %hlit, %hdist
  br i1 %clok, label %lengthStep, label %badLengths

lengthStep:
  %k = phi i32 [ 0, %clBuild ], [ %kEnd, %lengthStepEnd ]
  %kdone = icmp uge i32 %k, %total
  br i1 %kdone, label %lengthsDone, label %lengthLane

lengthLane:
  %ll = phi i32 [ 0, %lengthStep ], [ %ll2, %lengthAdvance ]
  %lk = phi i32 [ %k, %lengthStep ], [ %lk2, %lengthAdvance ]
  %lsym = call i32 @gd.decode(%gd.Reader* %r, i32 %ll, i32* %clCountsp, i32* %clSymbolsp)
  %lf = call i1 @gd.failed(%gd.Reader* %r)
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
  %pvp = getelementptr i32, i32* %lengthsp, i32 %pk
  %pv = load i32, i32* %pvp
  %r16 = call i32 @gd.bits(%gd.Reader* %r, i32 %ll, i32 2)
  %n16 = add i32 %r16, 3
  br label %lengthPut

repeatZero3:
  %r17 = call i32 @gd.bits(%gd.Reader* %r, i32 %ll, i32 3)
  %n17 = add i32 %r17, 3
  br label %lengthPut

repeatZero11:
  %r18 = call i32 @gd.bits(%gd.Reader* %r, i32 %ll, i32 7)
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
  %fkp = getelementptr i32, i32* %lengthsp, i32 %fk
  store i32 %value, i32* %fkp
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
  call void @gd.refill(%gd.Reader* %r, %dx.types.Handle %in)
  %lsf = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %lsf, label %truncated, label %lengthStep

lengthsDone:
  %eobp = getelementptr i32, i32* %lengthsp, i32 256
  %eob = load i32, i32* %eobp
  %noEob = icmp eq i32 %eob, 0
  br i1 %noEob, label %badLengths, label %dynamicBuild

dynamicBuild:
  %dok1 = call i1 @gd.build(i32* %lengthsp, i32 %hlit, i32* %litCountsp, i32* %litSymbolsp)
  %ddl = getelementptr i32, i32* %lengthsp, i32 %hlit
  %dok2 = call i1 @gd.build(i32* %ddl, i32 %hdist, i32* %distCountsp, i32* %distSymbolsp)
  %dok = and i1 %dok1, %dok2
  br i1 %dok, label %symbols, label %badLengths

; Symbol rounds: a lane that read a length reads its distance in the next
; round, the others read literal/length codes until the end of the block.
symbols:
  br label %clearWaiting

clearWaiting:
  %wi = phi i32 [ 0, %symbols ], [ %wi2, %clearWaiting ]
  %wip = getelementptr [32 x i32], [32 x i32]* %waiting, i32 0, i32 %wi
  store i32 0, i32* %wip
  %wi2 = add i32 %wi, 1
  %wimore = icmp ult i32 %wi2, 32
  br i1 %wimore, label %clearWaiting, label %round

round:
  %ended = phi i32 [ 0, %clearWaiting ], [ %endedOut, %roundEnd ]
  %pendingCount = phi i32 [ 0, %clearWaiting ], [ %pendingOut, %roundEnd ]
  %endedBool = icmp ne i32 %ended, 0
  %nonePending = icmp eq i32 %pendingCount, 0
  %blockDone = and i1 %endedBool, %nonePending
  br i1 %blockDone, label %blockEnd, label %roundLane

roundLane:
  %rl = phi i32 [ 0, %round ], [ %rl2, %laneDone ]
  %re = phi i32 [ %ended, %round ], [ %re2, %laneDone ]
  %rp = phi i32 [ %pendingCount, %round ], [ %rp2, %laneDone ]
  %wp = getelementptr [32 x i32], [32 x i32]* %waiting, i32 0, i32 %rl
  %w = load i32, i32* %wp
  %isWaiting = icmp ne i32 %w, 0
  br i1 %isWaiting, label %distance, label %maybeLiteral

distance:
  %ds = call i32 @gd.decode(%gd.Reader* %r, i32 %rl, i32* %distCountsp, i32* %distSymbolsp)
  %dsneg = icmp slt i32 %ds, 0
  %dsbig = icmp sgt i32 %ds, 29
  %dsbad = or i1 %dsneg, %dsbig
  br i1 %dsbad, label %badCodeOrTruncated, label %distanceExtra

distanceExtra:
  %dbp = getelementptr [30 x i32], [30 x i32]* @gd.distanceBase, i32 0, i32 %ds
  %db = load i32, i32* %dbp
  %dxp = getelementptr [30 x i32], [30 x i32]* @gd.distanceExtra, i32 0, i32 %ds
  %dx = load i32, i32* %dxp
  %dv = call i32 @gd.bits(%gd.Reader* %r, i32 %rl, i32 %dx)
  %dist = add i32 %db, %dv
  %df = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %df, label %truncated, label %distanceCheck

distanceCheck:
  %map = getelementptr [32 x i32], [32 x i32]* %matchAt, i32 0, i32 %rl
  %mat = load i32, i32* %map
  %mlp = getelementptr [32 x i32], [32 x i32]* %matchLength, i32 0, i32 %rl
  %mlen = load i32, i32* %mlp
  %tooFar = icmp ugt i32 %dist, %mat
  br i1 %tooFar, label %badDistance, label %copyStart

copyStart:
  %copyTo = add i32 %outBase, %mat
  %copyFrom = sub i32 %copyTo, %dist
  br label %copy

copy:
  %ck = phi i32 [ 0, %copyStart ], [ %ck2, %copy ]
  %cfrom = add i32 %copyFrom, %ck
  %cto = add i32 %copyTo, %ck
  %cb = call i32 @gd.getByte(%dx.types.Handle %out, i32 %cfrom)
  call void @gd.putByte(%dx.types.Handle %out, i32 %cto, i32 %cb)
  %ck2 = add i32 %ck, 1
  %ckmore = icmp ult i32 %ck2, %mlen
  br i1 %ckmore, label %copy, label %copied

copied:
  store i32 0, i32* %wp
  %rpDist = sub i32 %rp, 1
  br label %laneDone

maybeLiteral:
  %alreadyEnded = icmp ne i32 %re, 0
  br i1 %alreadyEnded, label %laneIdle, label %literal

laneIdle:
  br label %laneDone

literal:
  %ls = call i32 @gd.decode(%gd.Reader* %r, i32 %rl, i32* %litCountsp, i32* %litSymbolsp)
  %lsneg = icmp slt i32 %ls, 0
  %lsbig = icmp sgt i32 %ls, 285
  %lsbad = or i1 %lsneg, %lsbig
  br i1 %lsbad, label %badCodeOrTruncated, label %literalKind

literalKind:
  %isLiteral = icmp ult i32 %ls, 256
  br i1 %isLiteral, label %putLiteral, label %notLiteral

putLiteral:
  %lp0 = load i32, i32* %producedp
  %lfull = icmp uge i32 %lp0, %tileBytes
  br i1 %lfull, label %badSize, label %putLiteralByte

putLiteralByte:
  %laddr = add i32 %outBase, %lp0
  call void @gd.putByte(%dx.types.Handle %out, i32 %laddr, i32 %ls)
  %lp1 = add i32 %lp0, 1
  store i32 %lp1, i32* %producedp
  br label %laneDone

notLiteral:
  %isEnd = icmp eq i32 %ls, 256
  br i1 %isEnd, label %endOfBlock, label %length

endOfBlock:
  br label %laneDone

length:
  %li = sub i32 %ls, 257
  %lbp = getelementptr [29 x i32], [29 x i32]* @gd.lengthBase, i32 0, i32 %li
  %lb = load i32, i32* %lbp
  %lxp = getelementptr [29 x i32], [29 x i32]* @gd.lengthExtra, i32 0, i32 %li
  %lx = load i32, i32* %lxp
  %lv = call i32 @gd.bits(%gd.Reader* %r, i32 %rl, i32 %lx)
  %mlength = add i32 %lb, %lv
  %lenf = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %lenf, label %truncated, label %lengthRoom

lengthRoom:
  %mp0 = load i32, i32* %producedp
  %mroom = sub i32 %tileBytes, %mp0
  %mfits = icmp ule i32 %mlength, %mroom
  br i1 %mfits, label %pend, label %badSize

pend:
  %pap = getelementptr [32 x i32], [32 x i32]* %matchAt, i32 0, i32 %rl
  store i32 %mp0, i32* %pap
  %plp = getelementptr [32 x i32], [32 x i32]* %matchLength, i32 0, i32 %rl
  store i32 %mlength, i32* %plp
  %mp1 = add i32 %mp0, %mlength
  store i32 %mp1, i32* %producedp
  store i32 1, i32* %wp
  %rpLen = add i32 %rp, 1
  br label %laneDone

laneDone:
  %re2 = phi i32 [ %re, %copied ], [ %re, %laneIdle ], [ %re, %putLiteralByte ], [ 1, %endOfBlock ], [ %re, %pend ]
  %rp2 = phi i32 [ %rpDist, %copied ], [ %rp, %laneIdle ], [ %rp, %putLiteralByte ], [ %rp, %endOfBlock ], [ %rpLen, %pend ]
  %rl2 = add i32 %rl, 1
  %rlmore = icmp ult i32 %rl2, 32
  br i1 %rlmore, label %roundLane, label %roundRefill

roundRefill:
  %endedOut0 = phi i32 [ %re2, %laneDone ]
  %pendingOut0 = phi i32 [ %rp2, %laneDone ]
  call void @gd.refill(%gd.Reader* %r, %dx.types.Handle %in)
  %rf = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %rf, label %truncated, label %roundEnd

roundEnd:
  %endedOut = phi i32 [ %endedOut0, %roundRefill ]
  %pendingOut = phi i32 [ %pendingOut0, %roundRefill ]
  br label %round

blockEnd:
  %isFinal = load i32, i32* %finalp
  %more = icmp eq i32 %isFinal, 0
  br i1 %more, label %block, label %tileEnd

tileEnd:
  %produced = load i32, i32* %producedp
  %whole = icmp eq i32 %produced, %tileBytes
  br i1 %whole, label %ok, label %badSize

ok:
  ret i32 0

badCodeOrTruncated:
  %bcf = call i1 @gd.failed(%gd.Reader* %r)
  br i1 %bcf, label %truncated, label %badCode

truncated:
  ret i32 3

badLengths:
  ret i32 6

badCode:
  ret i32 7

badDistance:
  ret i32 8

badSize:
  ret i32 9
}

; ---- One stream -------------------------------------------------------------------

; Checks a stream's header and tile offsets against t0 and its output
; against u0, then decodes its tiles. 0 decoded, 1 a malformed header or
; control entry, 2 an output that does not fit, else the tile's status.
define internal i32 @gd.stream(%dx.types.Handle %in, %dx.types.Handle %out, %dx.types.Handle %control, i32 %stream) {
entry:
  %reader = alloca %gd.Reader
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
  %nextp = getelementptr %gd.Reader, %gd.Reader* %reader, i32 0, i32 2
  store i32 %begin, i32* %nextp
  %endp = getelementptr %gd.Reader, %gd.Reader* %reader, i32 0, i32 3
  store i32 %end, i32* %endp
  %failp = getelementptr %gd.Reader, %gd.Reader* %reader, i32 0, i32 4
  store i32 0, i32* %failp
  %usedp = getelementptr %gd.Reader, %gd.Reader* %reader, i32 0, i32 5
  store i32 0, i32* %usedp
  %tileAt = shl i32 %t, 16
  %tileOut = add i32 %outOffset, %tileAt
  %tileBytes = select i1 %lastTile, i32 %last, i32 65536
  %status = call i32 @gd.tile(%gd.Reader* %reader, %dx.types.Handle %in, %dx.types.Handle %out, i32 %tileOut, i32 %tileBytes)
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
