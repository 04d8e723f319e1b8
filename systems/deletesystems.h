#pragma once
// Deleting the selected systems of one of the site window's trees: the question, then a walk
// over the tree's system rows from the first to the last that deletes each selected one and
// takes its row away. The walk works on any list of rows, so it runs without a window.

#include "console/context.h"

#include <QString>

#include <cstdint>
#include <vector>

class QTreeView;

namespace kes {

class KesSite;
class SiteTreeModel;

// Location code of a failed DeleteClient.
namespace Location {
inline constexpr int DeleteSystem = 10002;
} // namespace Location

// The system rows of a tree, in tree order.
class SystemRowList {
public:
    virtual ~SystemRowList() = default;
    virtual int count() const = 0;
    virtual bool selected(int index) const = 0;
    virtual std::int32_t key(int index) const = 0;
    // Takes the row away; the rows after it move up by one.
    virtual void remove(int index) = 0;
};

QString deleteQuestionText();
QString deleteTitle();
QString deleteFailedText();

// "Are you sure ...", Yes and No; true only for Yes.
bool confirmDelete(ConsoleContext& context);

enum class DeleteEnd {
    Done,    // every selected row deleted
    Stopped, // a system being processed (21) stopped the walk; the ones before stay deleted
    Ended,   // the engine failed otherwise; the program is ending
};

struct DeleteResult {
    DeleteEnd end = DeleteEnd::Done;
    int deleted = 0;
};

// Walks the rows from the first to the last: each selected row's system is deleted with
// DeleteClient and its row removed, and the walk goes on with the row that moved into its
// place. Every status goes through the error reporter; 21 stops the walk, another failure
// ends the program (severe termination, DeleteSystem). The databases count as changed once a
// system is gone.
DeleteResult deleteSelectedRows(ConsoleContext& context, SystemRowList& rows);

// The system rows of a site window tree: the rows of the given level (0 in treSiteClient and
// treSiteSearch, 2 for the assigned systems of treSiteProfile).
class TreeSystemRows : public SystemRowList {
public:
    TreeSystemRows(QTreeView* tree, int systemLevel);
    int count() const override;
    bool selected(int index) const override;
    std::int32_t key(int index) const override;
    void remove(int index) override;

private:
    struct Row {
        std::int32_t key = 0;
        bool underProfile = false;
        std::int32_t parentKey = 0; // the profile of an assigned system
        bool selected = false;
    };
    SiteTreeModel* m_model = nullptr;
    std::vector<Row> m_rows;
};

// The Delete command of the site window: the tree with the selected systems, the question,
// the walk, then the trees refilled. Nothing happens when no tree has systems selected.
void deleteSystems(ConsoleContext& context, KesSite& site);

// Turns the site window's Delete command on and handles it.
void installSystemDelete(ConsoleContext& context, KesSite& site);

} // namespace kes
