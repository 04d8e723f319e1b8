#pragma once
// The search panel: keywords and a search type (all keywords or any) handed to the engine;
// the matching systems fill the site window's search tree. The panel lives as long as the
// site window, so the search type chosen last is chosen again; the keywords are kept in the
// console context.

#include "console/context.h"

#include <QDialog>

#include <memory>

namespace Ui {
class KesSearch;
}

namespace kes {

class KesSite;

class KesSearch : public QDialog {
public:
    KesSearch(ConsoleContext& context, KesSite& site, QWidget* parent = nullptr);
    ~KesSearch() override;

    // Shows the panel modally with the kept keywords; true when a search found systems.
    bool run();

    // OK: searches; closes the panel when systems were found, otherwise says so and stays.
    void search();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onTextChanged(const QString& text);

    ConsoleContext& m_context;
    KesSite& m_site;
    std::unique_ptr<Ui::KesSearch> ui;
};

// Builds the search panel for the site window and turns its menu command on.
void installSearch(ConsoleContext& context, KesSite& site);

} // namespace kes
