#pragma once
// How the engine compares systems for a multi-system edit and stores one edited record
// over several systems.

#include "engine/records.h"

namespace kes {

// Sets the difference flag of every field whose value differs between the two records
// (flags already set stay set), and the ChangeFlags bits that differ in the 16-bit set at
// indices 54 and 55. Engine-owned fields are not compared.
void markDifferences(const SystemRecord& stored, const SystemRecord& given,
                     SystemDiffRecord& diff);

// The record to store over a system: each field from the given record, except that a field
// whose difference flag is set keeps the stored value, a ChangeFlags bit whose difference
// bit is set keeps the stored bit, and engine-owned fields always keep the stored bytes.
// `stored` is the stored record's image (SystemRecord::Size bytes).
SystemRecord mergeForStore(QByteArrayView stored, const SystemRecord& given,
                           const SystemDiffRecord& diff);

} // namespace kes
