// The layout of a ucv table file, shared by the converter engine, which reads
// tables, and the table builder (tools/ucvtables), which writes them. Nothing
// here is code: these are the offsets, sizes and marker values both sides must
// agree on. docs/codesets.md describes the same layout in prose.
//
// Every multi-byte number in a table is little-endian. A table is a header of
// kHeaderSize bytes, an optional four-byte range area (family 10) and the main
// mapping area, which runs from the offset stored at kMainOffset to the end of
// the file. Positions of rows and nodes count in units of 4 bytes from the
// start of the main mapping area.
#ifndef QUV_LIBICONV_LAYOUT_H
#define QUV_LIBICONV_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace quv::ucv_layout {

// Header fields (byte offsets from the start of the file).
inline constexpr size_t kMainOffset = 0;         // u32: start of the main mapping area
inline constexpr size_t kMagic = 8;              // "ucv"
inline constexpr size_t kName = 16;              // NUL-terminated code set name
inline constexpr size_t kNameSize = 32;          // the most bytes the name field may take
inline constexpr size_t kRangeAreaOffset = 38;   // u16: file offset of the range area (family 10)
inline constexpr size_t kFamily = 48;            // u16: family number
inline constexpr size_t kFamilyOverride = 50;    // u16: kEbcdicOverride makes the family 8
inline constexpr size_t kHeader56 = 56;          // u16: the most bytes one character takes
inline constexpr size_t kSubstituteSource = 58;  // u16: the UCS-2 code whose mapping is the substitute byte
inline constexpr size_t kSubstituteByte = 60;    // u8: substitute byte of single-byte targets
inline constexpr size_t kHeader62 = 62;          // u16: layout version (kLayoutVersion)
inline constexpr size_t kHeader64 = 64;          // 16 bytes: the name of the mapping the table was built from
inline constexpr size_t kHeader64Size = 16;
inline constexpr size_t kFromUcs2Rows = 224;     // 256 x u16: rows by the high byte of a UCS-2 code
inline constexpr size_t kFirstByteEntries = 736; // 256 x u16: UCS-2 code of a single byte, or row of a lead byte
inline constexpr size_t kByteClasses = 1248;     // 256 x u8: 1 single byte, n sequence length, 255 invalid
inline constexpr size_t kHeaderSize = 1760;      // a smaller file is not a table

inline constexpr char kMagicText[3] = {'u', 'c', 'v'};
inline constexpr uint16_t kEbcdicOverride = 0x1100;
inline constexpr uint16_t kLayoutVersion = 1;

// Families: the converter routines chosen by a table.
inline constexpr uint16_t kFamilyAsciiSingle = 1;   // bytes below 0x80 are themselves
inline constexpr uint16_t kFamilyAsciiDouble = 2;   // single bytes and lead byte + trail byte
inline constexpr uint16_t kFamilyAsciiMulti = 3;    // sequences walked through nested range nodes
inline constexpr uint16_t kFamilyEbcdicMixed = 4;   // single and double bytes between SO and SI
inline constexpr uint16_t kFamilyUtf8 = 6;          // the built-in UTF-8 code set
inline constexpr uint16_t kFamilyEbcdicSingle = 8;  // every byte maps through the table
inline constexpr uint16_t kFamilyOneByte = 9;       // the built-in "OS" code set: UCS-2 equals the byte
inline constexpr uint16_t kFamilyFourByte = 10;     // two-byte and four-byte sequences (GB18030)

// Byte classes.
inline constexpr uint8_t kClassSingle = 1;
inline constexpr uint8_t kClassInvalid = 255;

// Marker values.
inline constexpr uint16_t kNoRow = 0xFFFF;          // in the row tables: no row for this byte
inline constexpr uint16_t kUnmapped = 0xFFFF;       // a 16-bit entry without a mapping
inline constexpr uint16_t kFourByteEntry = 0xFFFE;  // family 10, towards the code set: see the range area
inline constexpr uint32_t kUnmapped32 = 0xFFFFFFFF; // a 32-bit entry without a mapping
inline constexpr uint32_t kNoNode = 0xFFFFFFFF;     // family 3: no node below this byte

// Row sizes in bytes. Rows towards UCS-2 hold 256 little-endian u16 entries
// indexed by the second byte. Rows towards the code set are indexed by the low
// byte of the UCS-2 code and hold, by family: one byte (families 1 and 8), a
// u16 (families 2, 4 and 10: below 0x100 a single byte, else lead byte in the
// high half and trail byte in the low half), or a u32 (family 3: the bytes of
// the sequence in big-endian order with leading zero bytes dropped, so that 0
// is the single byte 0x00).
inline constexpr size_t kSingleByteRowSize = 256;
inline constexpr size_t kWideRowSize = 512;
inline constexpr size_t kMultiRowSize = 1024;

// Family 3 nodes. A node is a u16 lowest byte and a u16 count, followed by
// count entries for the bytes lowest .. lowest + count - 1. In a node for the
// last byte of a sequence the entries are u16 UCS-2 codes; in the nodes above
// they are u32 positions of the nodes for the next byte (kNoNode for none).
// The first-byte entry of a lead byte is the position of its node for the
// second byte. Sequences are at most kMaxSequence bytes long.
inline constexpr size_t kNodeHeaderSize = 4;
inline constexpr unsigned kMaxSequence = 4;

// Family 10 range area: a u16 count of decoding ranges, a u16 count of
// encoding ranges, then the decoding ranges sorted by first index, then the
// encoding ranges sorted by first UCS-2 code. A range is a u32 first index,
// a u16 first UCS-2 code and a u16 length: index first + k stands for the
// code first + k, for k below the length. The index of a four-byte sequence
// b1 b2 b3 b4 is ((((b1 & 0x7F) * 10 + b2) * 126 + b3) * 10 + b4) - kIndexBias.
inline constexpr size_t kRangeAreaHeaderSize = 4;
inline constexpr size_t kRangeSize = 8;
inline constexpr uint32_t kIndexBias = 50351;

} // namespace quv::ucv_layout

#endif
