/*
 * Builds the fixture's site and attaches it to the engine, and lets tests find and select rows in
 * the window's two trees. Rows are matched by the integer stored under kRowKeyRole in column 0.
 * treSiteClient has systems at the top level. treSiteProfile has group rows at the top, profiles
 * under them, and assigned systems under those. Until open() runs, window is null, so every lookup
 * returns an empty probe, a null row or no keys.
 */
#include "support/gui/siteroad.h"

#include "console/termination.h"

#include <QPushButton>

namespace kes::test {

SiteRoad::SiteRoad() {
    // Systems 1 to 3 are unassigned (profile -1) and get serials ending in their key.
    for (int key = 1; key <= 3; ++key)
        site.addSystem(key, -1, QStringLiteral("PC-%1").arg(key),
                       QStringLiteral("00A0C900000%1").arg(key));
    site.addSystem(4, 20, QStringLiteral("PC-4"), QStringLiteral("00A0C9000004"));
    site.addProfile(20, QStringLiteral("OS Clone A")).setPowerRestoreBackup(1);
    site.addProfile(21, QStringLiteral("Wipe"), 6);
    site.addProfile(22, QStringLiteral("Deploy Center"));
    site.profiles.back().clone = 1;
    // Every system record gets the same RAM, disk size and parameter texts, "value 0" upward.
    for (auto& [key, record] : site.systemRecords) {
        record.setRamSize(512);
        record.setDiskSize(40000);
        for (int i = 0; i < SystemRecord::ParameterCount; ++i)
            record.setParameterValue(i, QStringLiteral("value %1").arg(i));
    }
    site.attach(engine);
    context->settings.setServerDirectoryB(QStringLiteral("\\\\SRV\\KST\\"));
    // What start-up takes from GetClientBase.
    context->systemBase = QStringLiteral("\\\\SRV\\Kst\\");
}

void SiteRoad::open() {
    // Each call builds a new window from the shared context and replaces the one before.
    window = std::make_unique<KesSite>(*context);
    // The viewer is set before activateFirstTime, so it is already in place when the window first
    // activates.
    window->setProcessingViewer(&viewer);
    window->activateFirstTime();
}

TreeProbe SiteRoad::tree(const char* name) const {
    return siteTree(window, QString::fromLatin1(name));
}

TreeRow SiteRoad::clientRow(std::int32_t key) const {
    TreeProbe t = tree("treSiteClient");
    // Linear search over the top level. The first row with the key wins, and null means none.
    for (int i = 0; i < t->topLevelItemCount(); ++i)
        if (t->topLevelItem(i)->data(0, kRowKeyRole).toInt() == key) return t->topLevelItem(i);
    return nullptr;
}

TreeRow SiteRoad::profileRow(std::int32_t handle) const {
    TreeProbe t = tree("treSiteProfile");
    // Only the second level is searched, so systems shown under a profile never match a profile
    // handle.
    for (int c = 0; c < t->topLevelItemCount(); ++c)
        for (int p = 0; p < t->topLevelItem(c)->childCount(); ++p)
            if (t->topLevelItem(c)->child(p)->data(0, kRowKeyRole).toInt() == handle)
                return t->topLevelItem(c)->child(p);
    return nullptr;
}

TreeRow SiteRoad::assignedRow(std::int32_t profile, std::int32_t key) const {
    TreeRow p = profileRow(profile);
    // A missing profile leaves p null and ends the loop at once.
    for (int i = 0; p && i < p->childCount(); ++i)
        if (p->child(i)->data(0, kRowKeyRole).toInt() == key) return p->child(i);
    return nullptr;
}

std::vector<std::int32_t> SiteRoad::clientKeys() const {
    std::vector<std::int32_t> keys;
    TreeProbe t = tree("treSiteClient");
    for (int i = 0; i < t->topLevelItemCount(); ++i)
        keys.push_back(t->topLevelItem(i)->data(0, kRowKeyRole).toInt());
    return keys;
}

std::vector<std::int32_t> SiteRoad::assignedKeys(std::int32_t profile) const {
    std::vector<std::int32_t> keys;
    TreeRow p = profileRow(profile);
    for (int i = 0; p && i < p->childCount(); ++i)
        keys.push_back(p->child(i)->data(0, kRowKeyRole).toInt());
    return keys;
}

void SiteRoad::select(const std::vector<std::int32_t>& systems, std::int32_t profile) {
    // Both trees are cleared first, so only the given rows stay selected. A key with no row is
    // skipped, because setSelected on a null row does nothing.
    tree("treSiteClient")->clearSelection();
    tree("treSiteProfile")->clearSelection();
    for (std::int32_t key : systems)
        clientRow(key)->setSelected(true);
    if (TreeRow row = profileRow(profile)) row->setSelected(true);
}

void SiteRoad::clickAssign() {
    // click() emits the button's signals before returning.
    child<QPushButton>("cmdSiteClientAssign")->click();
}

QString SiteRoad::severe(int code, const QString& message) {
    return severeText(code, message);
}

QString SiteRoad::damaged() {
    return databaseDamagedText();
}

} // namespace kes::test
