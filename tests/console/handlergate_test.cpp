// The handler gate: handlers held back while a box, a save or a termination is under way run
// once the console is free again, queued, once each, one at a time.
#include "console/handlergate.h"
#include "support/gui/scriptedservices.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace kes {
namespace {

// Lets queued calls run.
void settle() {
    // Several rounds let queued runs that post the next one finish in turn.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

TEST(HandlerGate, AFreeGateHoldsNothingBack) {
    HandlerGate gate;
    QObject owner;
    int runs = 0;
    EXPECT_FALSE(gate.busy());
    // holdBack returns false when the gate is free, telling the caller to run the handler itself,
    // and nothing is stored.
    EXPECT_FALSE(gate.holdBack(&owner, "tick", [&] { ++runs; }));
    settle();
    EXPECT_EQ(runs, 0) << "the handler runs itself; the gate keeps nothing";
    EXPECT_EQ(gate.waiting(), 0);
}

TEST(HandlerGate, HeldBackTicksRunOnceEachAfterTheLastGuardHasGone) {
    HandlerGate gate;
    QObject owner;
    int ticks = 0, polls = 0;
    {
        const HandlerGate::Busy outer(gate);
        {
            const HandlerGate::Busy inner(gate);
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(gate.holdBack(&owner, "tick", [&] { ++ticks; }));
        }
        EXPECT_TRUE(gate.busy()) << "guards nest";
        // A different name makes a second entry, so waiting counts 2.
        EXPECT_TRUE(gate.holdBack(&owner, "poll", [&] { ++polls; }));
        settle();
        EXPECT_EQ(ticks + polls, 0);
        EXPECT_EQ(gate.waiting(), 2);
    }
    // The last guard's end queues the runs instead of making them at once, so nothing has run
    // before settle.
    EXPECT_FALSE(gate.busy());
    EXPECT_EQ(ticks, 0) << "queued, not run inside the guard's end";
    settle();
    EXPECT_EQ(ticks, 1) << "three ticks held back make one run";
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(gate.waiting(), 0);
}

TEST(HandlerGate, ARunThatMakesTheGateBusyKeepsTheNextWaiting) {
    HandlerGate gate;
    QObject owner;
    std::vector<QString> order;
    std::unique_ptr<HandlerGate::Busy> box;
    {
        const HandlerGate::Busy busy(gate);
        gate.holdBack(&owner, "first", [&] {
            order.push_back(QStringLiteral("first"));
            box = std::make_unique<HandlerGate::Busy>(gate); // a box left up by the first run
        });
        gate.holdBack(&owner, "second", [&] { order.push_back(QStringLiteral("second")); });
    }
    settle();
    // The first run made the gate busy again, so the second stays waiting until that guard is
    // gone.
    EXPECT_EQ(order, std::vector<QString>{QStringLiteral("first")});
    EXPECT_EQ(gate.waiting(), 1);
    box.reset();
    settle();
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST(HandlerGate, AGoneOwnerOrAForgottenHandlerDoesNotRun) {
    HandlerGate gate;
    QObject stays;
    auto goes = std::make_unique<QObject>();
    int staying = 0, gone = 0, forgotten = 0;
    {
        const HandlerGate::Busy busy(gate);
        gate.holdBack(goes.get(), "tick", [&] { ++gone; });
        gate.holdBack(&stays, "tick", [&] { ++staying; });
        gate.holdBack(&stays, "finished", [&] { ++forgotten; });
        // Destroying an owner and forgetting a name both drop their entries at once, leaving only
        // the staying tick.
        goes.reset();
        gate.forget(&stays, "finished");
        EXPECT_EQ(gate.waiting(), 1);
    }
    settle();
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(forgotten, 0);
    EXPECT_EQ(staying, 1);
}

TEST(HandlerGate, ThePrompterKeepsTheGateBusyWhileItsBoxIsUp) {
    HandlerGate gate;
    ScriptedPrompter scripted;
    // GatedPrompter wraps the scripted prompter and holds the gate busy while its box is up.
    GatedPrompter prompter(scripted, gate);
    bool busyUnderTheBox = false;
    // The callback runs while the box is up and records whether the gate was busy at that moment.
    scripted.answer(Prompter::Yes, [&] { busyUnderTheBox = gate.busy(); });
    EXPECT_EQ(prompter.show(Prompter::Icon::Question, QStringLiteral("Kestrane"),
                            QStringLiteral("Go on?"), Prompter::Yes | Prompter::No, Prompter::No),
              Prompter::Yes);
    EXPECT_TRUE(busyUnderTheBox);
    EXPECT_FALSE(gate.busy());
    ASSERT_EQ(scripted.shown().size(), 1u);
    EXPECT_EQ(scripted.shown()[0].text, QStringLiteral("Go on?"));
}

} // namespace
} // namespace kes
