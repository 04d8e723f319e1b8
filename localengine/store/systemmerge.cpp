#include "localengine/store/systemmerge.h"

#include "localengine/store/fieldtable.h"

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
    const auto changed = std::uint16_t(stored.ChangeFlags() ^ given.ChangeFlags());
    diff.setChangeFlagsDiff(diff.changeFlagsDiff() | changed);
}

SystemRecord mergeForStore(const SystemRecord& stored, const SystemRecord& given,
                           const SystemDiffRecord& diff) {
    SystemRecord out = given;
    const QByteArrayView old = stored.bytes();
    for (const auto& f : systemFields()) {
        const bool keep = f.kind == FieldKind::Engine || (f.diffIndex >= 0 && diff.flag(f.diffIndex));
        if (keep)
            out.overwrite(f.offset, old.sliced(f.offset, f.width));
    }
    const std::uint16_t keepBits = diff.changeFlagsDiff();
    out.setChangeFlags(std::int16_t((stored.ChangeFlags() & keepBits) |
                                    (given.ChangeFlags() & ~keepBits)));
    return out;
}

} // namespace kes
