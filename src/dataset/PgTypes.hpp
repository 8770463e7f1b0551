#pragma once
// PostgreSQL types and the field types of the data-access layer.
//
// Field types keep the ordinals of the suite's runtime (ftTimeStamp is 36), because they are
// part of stored messages and of the record-signing rules. Mapping of PostgreSQL types:
//
//   boolean                                   ftBoolean   (size 0)
//   smallint                                  ftSmallint
//   integer                                   ftInteger
//   bigint, oid                               ftLargeint
//   real, double precision, numeric           ftFloat     (numeric read as a double)
//   date                                      ftDate
//   time, time with time zone                 ftTime
//   timestamp, timestamp with time zone       ftDateTime  (read in the session's time zone)
//   bytea                                     ftBlob
//   char(n), varchar(n)                       ftString    (size n)
//   text, name, and every other type          ftString    (size 0; the server's text form:
//     (uuid, json, interval, money, arrays …)               numeric values beyond double
//                                                            precision are better cast to text)
#include "dataset/Variant.hpp"

#include <optional>
#include <string>

namespace ostrolen {

enum TFieldType : int {
    ftUnknown = 0,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
    ftFixedChar,
    ftWideString,
    ftLargeint,
    ftADT,
    ftArray,
    ftReference,
    ftDataSet,
    ftOraBlob,
    ftOraClob,
    ftVariant,
    ftInterface,
    ftIDispatch,
    ftGuid,
    ftTimeStamp,
    ftFMTBcd,
    ftFixedWideChar,
    ftWideMemo,
    ftOraTimeStamp,
    ftOraInterval,
    ftLongWord,
    ftShortint,
    ftByte,
    ftExtended,
    ftConnection,
    ftParams,
    ftStream,
    ftTimeStampOffset,
    ftObject,
    ftSingle
};

const char* FieldTypeName(TFieldType t);

namespace pgoid {
constexpr unsigned Bool = 16, Bytea = 17, Char = 18, Name = 19, Int8 = 20, Int2 = 21, Int4 = 23, Text = 25,
                   Oid = 26, Float4 = 700, Float8 = 701, BpChar = 1042, VarChar = 1043, Date = 1082,
                   Time = 1083, Timestamp = 1114, TimestampTz = 1184, TimeTz = 1266, Numeric = 1700;
}

// Field type and declared size of a result column (type OID and type modifier from libpq).
TFieldType FieldTypeOfPg(unsigned oid);
int FieldSizeOfPg(unsigned oid, int typmod);

// A value in the server's text form turned into a Variant of the field type. Raises
// EConvertError for text the type cannot hold (e.g. a timestamp 'infinity').
Variant VariantFromPgText(TFieldType type, const char* text, std::size_t len);

// A Variant in the text form the server reads for a parameter; nullopt for Null and Empty.
// Booleans "true"/"false", numbers with "." and full precision, dates "yyyy-mm-dd hh:mm:ss.zzz",
// bytes as "\x" hex, arrays as an array literal.
std::optional<std::string> PgTextOfVariant(const Variant& v);

// Hex form of bytes, "\x" + two lower-case digits per byte, and its reading (also the old
// escape form "\\ooo"). Raises EConvertError on malformed input.
std::string BytesToPgHex(const TBytes& b);
TBytes PgByteaToBytes(const char* text, std::size_t len);

} // namespace ostrolen
