#pragma once
// Answers a modal dialog from inside its own event loop. Create the handler, then call the code
// that opens the dialog: the handler waits for the dialog to become the active modal widget and
// runs the action on it once. The action must close the dialog (click a button, accept, reject).
//
// A dialog the action leaves open is reported and rejected after the timeout, so a broken test
// fails rather than hangs. A handler destroyed before any dialog appeared fails the test.

#include <chrono>
#include <functional>

#include <QObject>
#include <QPointer>
#include <QTimer>

class QWidget;

namespace kes {

class ModalHandler : public QObject {
public:
    using Action = std::function<void(QWidget* modal)>;

    explicit ModalHandler(Action action,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~ModalHandler() override;

    bool handled() const { return m_handled; }

private:
    void poll();

    Action m_action;
    std::chrono::milliseconds m_timeout;
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_handledAt;
    QPointer<QWidget> m_modal;
    bool m_handled = false;
};

} // namespace kes
