#pragma once
// A site window over a RecordSite, for the tests of assigning, scanning, processing and
// leaving: three unassigned systems (keys 1 to 3, PC-1 to PC-3), one assigned system (4,
// PC-4, under profile 20), the profiles 20 "OS Clone A" (power restore on), 21 "Wipe"
// (secure disposal) and 22 "Deploy Center" (image creation), and a status viewer that
// records what the window asks of it.

#include "console/kessite.h"
#include "support/gui/consolefixture.h"
#include "support/gui/recordsite.h"

#include "support/gui/treerows.h"
#include <QString>

#include <memory>
#include <vector>

namespace kes::test {

class RecordingViewer : public ProcessingViewer {
public:
    void bringUp() override { calls.push_back(QStringLiteral("bringUp")); }
    void showEntry(const StatusEntry& entry) override {
        calls.push_back(QStringLiteral("showEntry"));
        entries.push_back(entry);
    }
    void finish() override { calls.push_back(QStringLiteral("finish")); }

    QStringList calls;
    std::vector<StatusEntry> entries;
};

struct SiteRoad : ConsoleFixture {
    SiteRoad();
    // Makes the window, attaches the viewer and fills the trees.
    void open();

    TreeProbe tree(const char* name) const;
    template <class T> T* child(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    // The row of a system in treSiteClient, or under a profile in treSiteProfile.
    TreeRow clientRow(std::int32_t key) const;
    TreeRow profileRow(std::int32_t handle) const;
    TreeRow assignedRow(std::int32_t profile, std::int32_t key) const;
    std::vector<std::int32_t> clientKeys() const;
    std::vector<std::int32_t> assignedKeys(std::int32_t profile) const;
    // Selects exactly these systems in treSiteClient and the profile's row.
    void select(const std::vector<std::int32_t>& systems, std::int32_t profile);
    void clickAssign();
    // The severe message of a location code with the database message.
    static QString severe(int code, const QString& message);
    static QString damaged();

    RecordSite site;
    RecordingViewer viewer;
    std::unique_ptr<KesSite> window;
};

} // namespace kes::test
