/*
 * Compares system records field by field and builds the record written over each system of a
 * multi-system edit. Calling markDifferences once per system accumulates flags in one
 * SystemDiffRecord, which mergeForStore then reads to keep stored values where systems differed.
 */
#include "localengine/store/systemmerge.h"

#include "localengine/store/fieldtable.h"

#include <cstddef>
#include <cstring>

namespace kes {

void markDifferences(const SystemRecord& stored, const SystemRecord& given,
                     SystemDiffRecord& diff) {
    const QByteArrayView a = stored.bytes();
    const QByteArrayView b = given.bytes();
    for (const auto& f : systemFields()) {
        if (f.diffIndex < 0 || f.kind == FieldKind::Engine)
            continue;
        if (fieldValue(f, a) != fieldValue(f, b))
            diff.setFlag(f.diffIndex, true);
    }
    // XOR leaves exactly the differing bits, and OR-ing keeps bits set by earlier calls: 0x5 ^ 0x6
    // gives 0x3.
    const auto changed = std::uint16_t(stored.ChangeFlags() ^ given.ChangeFlags());
    diff.setChangeFlagsDiff(diff.changeFlagsDiff() | changed);
}

SystemRecord mergeForStore(QByteArrayView stored, const SystemRecord& given,
                           const SystemDiffRecord& diff) {
    SystemRecord out = given;
    for (const auto& f : systemFields()) {
        const bool keep = f.kind == FieldKind::Engine || (f.diffIndex >= 0 && diff.flag(f.diffIndex));
        if (keep)
            out.overwrite(f.offset, stored.sliced(f.offset, f.width));
    }
    std::int16_t storedFlags = 0;
    // `stored` is a raw image, so the flags are copied out at their layout offset, which stays
    // safe whatever the alignment.
    std::memcpy(&storedFlags, stored.data() + offsetof(SystemRecordLayout, ChangeFlags),
                sizeof storedFlags);
    const std::uint16_t keepBits = diff.changeFlagsDiff();
    // With keepBits 0x3, stored 0x1 and given 0x6, the result is 0x1 | 0x4 = 0x5.
    out.setChangeFlags(std::int16_t((storedFlags & keepBits) | (given.ChangeFlags() & ~keepBits)));
    return out;
}

} // namespace kes
