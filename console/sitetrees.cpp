/*
 * Builds the site window's tree rows and command states from engine answers, with no widget
 * involved. systemLabel and labelOf turn a system's field into a one-line label. systemRows and
 * profileRows build the row trees, and a failed engine call ends the build with nullopt.
 * unsuitableSystems walks the built profile tree to choose the warning colour. The sort helpers
 * reorder built rows in place, and the enable-rule functions map selection counts to command
 * states.
 */
#include "console/sitetrees.h"

#include "engine/tables.h"
#include "platform/enginestring.h"

#include <algorithm>

namespace kes {

// Anything outside 0..5 falls back to Name: a stored 7 or -1 both give Name.
LabelMode labelModeFromSetting(int value) {
    return value >= 0 && value < kLabelModeCount ? LabelMode(value) : LabelMode::Name;
}

QString systemLabel(Engine& engine, LabelMode mode, std::int32_t systemKey) {
    // The engine is given a local copy of the key, so systemKey itself stays untouched for the
    // name lookup below.
    std::int32_t key = systemKey;
    QString field;
    switch (mode) {
    case LabelMode::Name:
        engine.GetClientName(key, field);
        break;
    case LabelMode::Address:
        engine.GetClientAddress(key, field);
        break;
    case LabelMode::SerialNumber:
        engine.GetClientSerialNumber(key, field);
        break;
    case LabelMode::Contact:
        engine.GetClientContact(key, field);
        break;
    case LabelMode::Location:
        engine.GetClientLocation(key, field);
        break;
    case LabelMode::Comments:
        engine.GetClientComments(key, field);
        break;
    }
    QString label = FromEngineString(field);
    if (label.isEmpty()) {
        QString name;
        // Puts key back to systemKey, so the name lookup asks about the same system whatever the
        // field call left in key.
        key = systemKey;
        engine.GetClientName(key, name);
        label = u'(' + FromEngineString(name) + u')';
    }
    // Keeps only the first line: "Room 4\rShelf 2" becomes "Room 4...".
    const qsizetype cr = label.indexOf(u'\r');
    if (cr >= 0) label = label.left(cr) + QStringLiteral("...");
    return label;
}

namespace {

// Applies the same empty-field and carriage-return rules as systemLabel, but to a list entry
// already fetched, so no engine call is made per row.
QString labelOf(const ClientListEntry& entry) {
    QString label = entry.field;
    if (label.isEmpty()) label = u'(' + entry.name + u')';
    const qsizetype cr = label.indexOf(u'\r');
    if (cr >= 0) label = label.left(cr) + QStringLiteral("...");
    return label;
}

} // namespace

std::optional<std::vector<SiteRow>> systemRows(Engine& engine, ErrorReporter& reporter,
                                               LabelMode mode, std::int32_t profileKey, int level) {
    std::vector<ClientListEntry> entries;
    // The reporter shows a failing status before it is compared, so callers only have to stop on
    // nullopt.
    if (reporter.report(engine.GetClientList(profileKey, std::uint8_t(mode), entries)) !=
        EngineCode::Ok)
        return std::nullopt;
    std::vector<SiteRow> rows;
    rows.reserve(entries.size());
    for (const ClientListEntry& entry : entries) {
        SiteRow row;
        row.key = entry.key;
        row.level = level;
        row.label = labelOf(entry);
        // An rplStatus of zero is a plain system; any other value gets the network-boot picture.
        row.image = entry.rplStatus == 0 ? RowImage::System : RowImage::SystemInNetworkBoot;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::vector<SiteRow>> profileRows(Engine& engine, ErrorReporter& reporter,
                                                LabelMode mode, const ProfileList& profiles) {
    std::vector<SiteRow> categories;
    for (const ProfileCategory& category : kProfileCategories) {
        SiteRow top;
        top.label = QString::fromLatin1(category.caption);
        top.level = 0;
        // Each category scans the whole profile list and keeps the profiles whose type and
        // clone-image flag both match it. A profile matching no category appears nowhere, and
        // category rows keep key 0.
        for (int i = 0; i < profiles.count(); ++i) {
            const ProfileSkeleton& skeleton = profiles.skeletons[std::size_t(i)];
            if (skeleton.ProfileType() != category.profileType ||
                skeleton.CreatesCloneImage() != category.createsCloneImage)
                continue;
            SiteRow profile;
            profile.label = skeleton.ProfileName();
            profile.key = profiles.handles[std::size_t(i)];
            profile.level = 1;
            auto systems = systemRows(engine, reporter, mode, profile.key, 2);
            // One failed system listing abandons the whole tree rather than showing a partial one.
            if (!systems) return std::nullopt;
            profile.children = std::move(*systems);
            top.children.push_back(std::move(profile));
        }
        categories.push_back(std::move(top));
    }
    return categories;
}

std::unordered_set<std::int32_t> unsuitableSystems(Engine& engine,
                                                   const std::vector<SiteRow>& categories,
                                                   const std::unordered_set<std::int32_t>& before) {
    std::unordered_set<std::int32_t> unsuitable;
    for (const SiteRow& category : categories)
        for (const SiteRow& profile : category.children)
            for (const SiteRow& system : profile.children) {
                std::int32_t systemKey = system.key;
                std::int32_t profileKey = profile.key;
                const std::int32_t answer =
                    engine.ClientIsCompatibleWithProfile(systemKey, profileKey);
                // Incompatible always marks the system and Compatible always clears it. Any other
                // answer keeps the mark only if the system was already in before.
                if (answer == EngineCode::Incompatible ||
                    (answer != EngineCode::Compatible && before.count(system.key) != 0))
                    unsuitable.insert(system.key);
            }
    return unsuitable;
}

bool labelBefore(const QString& a, const QString& b, bool ascending) {
    const int order = a.compare(b, Qt::CaseInsensitive);
    // Labels that compare equal are before each other in neither direction, which is what lets
    // stable_sort keep their existing order.
    return ascending ? order < 0 : order > 0;
}

namespace {
void sortByLabel(std::vector<SiteRow>& rows, bool ascending) {
    std::stable_sort(rows.begin(), rows.end(), [ascending](const SiteRow& a, const SiteRow& b) {
        return labelBefore(a.label, b.label, ascending);
    });
}
} // namespace

void sortSystemRows(std::vector<SiteRow>& rows, bool ascending) {
    sortByLabel(rows, ascending);
}

bool keepsSystemOrder(const QString& profileName) {
    static const QStringList kept = {
        QStringLiteral("Quick - Limited Security"), QStringLiteral("Medium Security"),
        QStringLiteral("High Security"), QStringLiteral("Deploy Center")};
    return kept.contains(profileName);
}

void sortProfileRows(std::vector<SiteRow>& categories, bool ascending) {
    for (SiteRow& category : categories) {
        // Only the profiles of categories 1 and 2 are sorted; the other categories keep list
        // order. Systems are sorted under every profile that keepsSystemOrder does not name.
        if (category.label == QLatin1String(kProfileCategories[1].caption) ||
            category.label == QLatin1String(kProfileCategories[2].caption))
            sortByLabel(category.children, ascending);
        for (SiteRow& profile : category.children) {
            if (!keepsSystemOrder(profile.label)) sortByLabel(profile.children, ascending);
        }
    }
}

SystemCommandState systemCommandState(int systemSelection) {
    SystemCommandState state;
    if (systemSelection == 1) {
        // One system enables config, copy and remove. Several enable config and remove but not
        // copy. mismatch is never set here.
        state.config = state.copy = state.remove = true;
    } else if (systemSelection == 2) {
        state.config = state.remove = true;
    }
    return state;
}

ProfileCommandState profileCommandState(int profileSelection, int assignedSystemsSelected) {
    ProfileCommandState state;
    if (profileSelection == ProfileTreeKind::Profile)
        state.config = state.copy = state.remove = true;
    if (profileSelection == ProfileTreeKind::AssignedSystems)
        state.deassign = assignedSystemsSelected > 0;
    // mismatch depends only on the assigned-systems count, whatever kind of profile row is
    // selected.
    state.mismatch = assignedSystemsSelected > 0;
    return state;
}

bool mismatchEnabled(SiteTree active, int profileSelection, int assignedSystemsSelected,
                     int searchSelection) {
    // The systems tree disables mismatch even when rows are selected elsewhere.
    if (active == SiteTree::Systems) return false;
    if (assignedSystemsSelected > 0) return true;
    return profileSelection == ProfileTreeKind::Nothing && searchSelection > 0;
}

bool assignEnabled(int systemsSelection, int profileSelection) {
    return (systemsSelection == 1 || systemsSelection == 2) && profileSelection >= 1 &&
           profileSelection <= 3;
}

int selectionState(int selectedRows) {
    // Counts collapse to three states: 0 or negative gives 0, 1 gives 1, and 5 gives 2.
    return selectedRows <= 0 ? 0 : selectedRows == 1 ? 1 : 2;
}

} // namespace kes
