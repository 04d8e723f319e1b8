#pragma once
// Field tables of the stored records: where each field lies in the record image, how it is
// stored in the engine's database, and which difference flag covers it.
//
// The engine compares and merges system records through this table. Fields the console
// has no difference index for get one of the indices the console leaves to the engine
// (1, 2, 3, 5, 6, 13, 18, 19, 24, 25), so a multi-system edit keeps each system's own
// name, serial number, passwords and levels unless the console writes them (the console
// clears 3, 5, 6 and 13, published in engine/tables.h, when it writes a password for all
// selected systems). Fields owned by
// the engine (kind Engine) are never taken from the console on a store: the engine keeps
// its own bytes.

#include "engine/tables.h"

#include <QByteArrayView>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <vector>

namespace kes {

enum class FieldKind : std::uint8_t { Text, U8, I16, I32, Bytes, Engine };

struct FieldDesc {
    QString column;      // column name in the database
    std::uint16_t offset;
    std::uint16_t width;
    FieldKind kind;
    std::int16_t diffIndex; // -1: none (ChangeFlags is merged bit by bit)
};

const std::vector<FieldDesc>& systemFields();
const std::vector<FieldDesc>& profileFields();

// Difference indices the engine uses for fields the console has none for.
namespace EngineDiffIndex {
inline constexpr int Name = 1;
inline constexpr int SerialNumber = 2;
inline constexpr int PowerOnPasswordKeys = DiffIndex::PowerOnPasswordKeys;
inline constexpr int NewBiosPasswordLength = DiffIndex::NewBiosPasswordLength;
inline constexpr int BiosPasswordCrc = DiffIndex::BiosPasswordCrc;
inline constexpr int PowerOnPasswordCrc = DiffIndex::PowerOnPasswordCrc;
inline constexpr int PreviousName = 18;
inline constexpr int PreviousAddress = 19;
inline constexpr int EcLevel = 24;
inline constexpr int BiosLevel = 25;
} // namespace EngineDiffIndex

// The value of one field of an image, as stored: texts as QString (before the first NUL),
// integers as qint64, byte fields as QByteArray (null when all zero).
QVariant fieldValue(const FieldDesc& f, QByteArrayView image);
// Writes a stored value back into an image (texts with the fill rule).
QByteArray fieldImage(const FieldDesc& f, const QVariant& value);

} // namespace kes
