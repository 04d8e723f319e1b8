#pragma once
// One console handler runs to its end before the next one starts. A message box runs an event
// loop of its own, and so may saving and ending the program; while one of them is under way the
// gate is busy. The periodic handlers (the site timer, the status viewer's poll, the end of
// processing) ask the gate before they do anything: while it is busy they do not run, and one
// run of each is kept and made, queued, once the console is free again, however many ticks came
// in the meantime. A notebook or another modal panel does not make the gate busy: ticks go on
// while one is merely open.

#include "console/services.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

namespace kes {

class HandlerGate {
public:
    // Keeps the gate busy for as long as it lives. Guards nest.
    class [[nodiscard]] Busy {
    public:
        explicit Busy(HandlerGate& gate);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        HandlerGate& m_gate;
    };

    HandlerGate() = default;
    HandlerGate(const HandlerGate&) = delete;
    HandlerGate& operator=(const HandlerGate&) = delete;

    bool busy() const { return m_depth > 0; }

    // Whether the handler `name` of `owner` must wait. While the gate is busy: yes, and `run` is
    // kept to be called once the gate is free again (one run per owner and name, however often
    // it asks; an owner destroyed meanwhile loses its run). While the gate is free: no, and the
    // handler goes ahead now.
    bool holdBack(QObject* owner, const char* name, std::function<void()> run);
    // Drops the kept run of a handler that has run by other means.
    void forget(QObject* owner, const char* name);
    // The runs kept (of owners still there).
    int waiting() const;

private:
    struct Kept {
        QPointer<QObject> owner;
        QByteArray name;
        std::function<void()> run;
    };

    void leave();
    void schedule();
    void runNext();

    int m_depth = 0;
    bool m_scheduled = false;
    std::vector<Kept> m_kept;
    QObject m_receiver; // the kept runs are queued to it; they go with the gate
};

// A prompter that keeps the gate busy while its box is up.
class GatedPrompter : public Prompter {
public:
    GatedPrompter(Prompter& inner, HandlerGate& gate) : m_inner(inner), m_gate(gate) {}

    Button show(Icon icon, const QString& title, const QString& text, Buttons buttons,
                Button defaultButton) override;

private:
    Prompter& m_inner;
    HandlerGate& m_gate;
};

} // namespace kes
