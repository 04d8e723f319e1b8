/*
 * A 5 ms timer polls for the active modal widget. The first visible one gets the action once.
 * Later ticks watch that widget close, and reject it when the timeout passes.
 */
#include "support/gui/modalhandler.h"

#include <QApplication>
#include <QDialog>
#include <QWidget>

#include <gtest/gtest.h>

#include <utility>

namespace kes {

ModalHandler::ModalHandler(Action action, std::chrono::milliseconds timeout)
    : m_action(std::move(action)), m_timeout(timeout) {
    m_timer.setInterval(std::chrono::milliseconds(5));
    connect(&m_timer, &QTimer::timeout, this, &ModalHandler::poll);
    m_timer.start();
}

ModalHandler::~ModalHandler() {
    m_timer.stop();
    // Checked in the destructor, so a test whose dialog never showed still fails after it has
    // moved on.
    if (!m_handled) ADD_FAILURE() << "No modal dialog appeared";
}

void ModalHandler::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!m_handled) {
        if (!modal || !modal->isVisible()) return;
        m_handled = true;
        // Held through QPointer, so a dialog deleted on close reads as null rather than dangling,
        // which counts as closed.
        m_modal = modal;
        m_handledAt = std::chrono::steady_clock::now();
        m_action(modal);
        return;
    }
    // The action has run; watch that it closed the dialog.
    if (!m_modal || !m_modal->isVisible()) {
        m_timer.stop();
        return;
    }
    // With the default 5 s timeout and the action run at t=0, ticks keep waiting until t reaches 5
    // s.
    if (std::chrono::steady_clock::now() - m_handledAt < m_timeout) return;
    m_timer.stop();
    ADD_FAILURE() << "The modal dialog was left open; rejecting it";
    // A QDialog is rejected so that its exec() returns; any other widget is just closed.
    if (auto* dialog = qobject_cast<QDialog*>(m_modal.data()))
        dialog->reject();
    else
        m_modal->close();
}

} // namespace kes
