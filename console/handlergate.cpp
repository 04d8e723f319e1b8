#include "console/handlergate.h"

#include <QMetaObject>

#include <algorithm>
#include <utility>

namespace kes {

HandlerGate::Busy::Busy(HandlerGate& gate) : m_gate(gate) {
    ++m_gate.m_depth;
}

HandlerGate::Busy::~Busy() {
    m_gate.leave();
}

bool HandlerGate::holdBack(QObject* owner, const char* name, std::function<void()> run) {
    if (!busy()) return false;
    const QByteArray key(name);
    const bool kept = std::any_of(m_kept.begin(), m_kept.end(),
                                  [&](const Kept& k) { return k.owner == owner && k.name == key; });
    if (!kept) m_kept.push_back(Kept{owner, key, std::move(run)});
    return true;
}

void HandlerGate::forget(QObject* owner, const char* name) {
    const QByteArray key(name);
    std::erase_if(m_kept, [&](const Kept& k) { return k.owner == owner && k.name == key; });
}

int HandlerGate::waiting() const {
    return int(std::count_if(m_kept.begin(), m_kept.end(),
                             [](const Kept& k) { return !k.owner.isNull(); }));
}

void HandlerGate::leave() {
    --m_depth;
    if (m_depth == 0 && !m_kept.empty()) schedule();
}

void HandlerGate::schedule() {
    if (m_scheduled) return;
    m_scheduled = true;
    QMetaObject::invokeMethod(
        &m_receiver,
        [this] {
            m_scheduled = false;
            runNext();
        },
        Qt::QueuedConnection);
}

// One kept run per turn of the event loop: each is a handler of its own, and the next one waits
// until it is done, and again while anything it started keeps the gate busy.
void HandlerGate::runNext() {
    if (busy()) return; // scheduled again when the gate is left
    std::erase_if(m_kept, [](const Kept& k) { return k.owner.isNull(); });
    if (m_kept.empty()) return;
    const std::function<void()> run = std::move(m_kept.front().run);
    m_kept.erase(m_kept.begin());
    run();
    if (!m_kept.empty() && !busy()) schedule();
}

Prompter::Button GatedPrompter::show(Icon icon, const QString& title, const QString& text,
                                     Buttons buttons, Button defaultButton) {
    const HandlerGate::Busy busy(m_gate);
    return m_inner.show(icon, title, text, buttons, defaultButton);
}

} // namespace kes
