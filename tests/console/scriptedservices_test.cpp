/*
 * Tests the scripted services used by GUI tests. ScriptedPrompter gives out queued answers in
 * order, checks the queued title and text, and records every prompt. ScriptedFileDialogs gives out
 * queued paths or cancels and records every request. Any departure from the script shows up as a
 * nonfatal gtest failure, which these tests catch with EXPECT_NONFATAL_FAILURE from gtest-spi.
 * ScriptedServices bundles the prompter and dialogs with a clock, a terminator, a launcher and a
 * help browser, and its services member reaches those same objects.
 */
#include "support/gui/scriptedservices.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>

namespace kes {
namespace {

using Icon = Prompter::Icon;

// answer queues a reply for any prompt, while expect also checks the title and text; show takes
// entries first in, first out, so the first prompt gets No even though its default is Yes.
TEST(ScriptedPrompter, RecordsPromptsAndAnswersInOrder) {
    ScriptedPrompter prompter;
    prompter.answer(Prompter::No);
    prompter.expect(QStringLiteral("Remove"), QStringLiteral("Remove 3 systems?"), Prompter::Yes);

    EXPECT_EQ(prompter.show(Icon::Exclamation, QStringLiteral("Save"),
                            QStringLiteral("Save the changes to \"lab 2\"?"),
                            Prompter::Yes | Prompter::No | Prompter::Cancel, Prompter::Yes),
              Prompter::No);
    EXPECT_EQ(prompter.show(Icon::Question, QStringLiteral("Remove"),
                            QStringLiteral("Remove 3 systems?"), Prompter::Yes | Prompter::No,
                            Prompter::No),
              Prompter::Yes);
    // Both queued entries have been used.
    EXPECT_EQ(prompter.pendingAnswers(), 0);

    // Each show call is recorded with its icon, title, text, buttons and default button, in call
    // order.
    ASSERT_EQ(prompter.shown().size(), 2u);
    const ShownPrompt& first = prompter.shown().at(0);
    EXPECT_EQ(first.icon, Icon::Exclamation);
    EXPECT_EQ(first.title, QStringLiteral("Save"));
    EXPECT_EQ(first.text, QStringLiteral("Save the changes to \"lab 2\"?"));
    EXPECT_EQ(first.buttons, Prompter::Yes | Prompter::No | Prompter::Cancel);
    EXPECT_EQ(first.defaultButton, Prompter::Yes);
    const ShownPrompt& second = prompter.shown().at(1);
    EXPECT_EQ(second.icon, Icon::Question);
    EXPECT_EQ(second.buttons, Prompter::Yes | Prompter::No);
    EXPECT_EQ(second.defaultButton, Prompter::No);
}

// With nothing queued, show reports a failure that contains the prompt text, returns the default
// button and still records the prompt.
TEST(ScriptedPrompter, UnqueuedPromptFailsAndGetsTheDefault) {
    ScriptedPrompter prompter;
    Prompter::Button result = Prompter::NoButton;
    // The assignment is inside the macro, so result shows what show returned once the failure has
    // been caught.
    EXPECT_NONFATAL_FAILURE(result =
                                prompter.show(Icon::Critical, QStringLiteral("Network"),
                                              QStringLiteral("The server does not answer."),
                                              Prompter::Retry | Prompter::Cancel, Prompter::Retry),
                            "The server does not answer.");
    EXPECT_EQ(result, Prompter::Retry);
    EXPECT_EQ(prompter.shown().size(), 1u);
}

// A text mismatch reports the expected text, yet the queued answer is still returned.
TEST(ScriptedPrompter, ExpectedTextMismatchFails) {
    ScriptedPrompter prompter;
    prompter.expect(QStringLiteral("Save"), QStringLiteral("Save the changes?"), Prompter::Yes);
    Prompter::Button result = Prompter::NoButton;
    EXPECT_NONFATAL_FAILURE(result = prompter.show(Icon::Question, QStringLiteral("Save"),
                                                   QStringLiteral("Save changes?"),
                                                   Prompter::Yes | Prompter::No, Prompter::Yes),
                            "expected \"Save the changes?\"");
    EXPECT_EQ(result, Prompter::Yes);
}

// Cancel is not among the Yes and No buttons that were offered, so the answer is reported.
TEST(ScriptedPrompter, AnswerMustBeAButtonShown) {
    ScriptedPrompter prompter;
    prompter.answer(Prompter::Cancel);
    EXPECT_NONFATAL_FAILURE(prompter.show(Icon::Question, QStringLiteral("Save"),
                                          QStringLiteral("Save?"), Prompter::Yes | Prompter::No,
                                          Prompter::Yes),
                            "is not a button");
}

// The prompter lives inside the macro's block, so its destructor reports the unused expectation
// while the macro is still watching for failures.
TEST(ScriptedPrompter, UnusedAnswerFailsWhenDestroyed) {
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedPrompter prompter;
            prompter.expect(QStringLiteral("Quit"), QStringLiteral("Quit now?"), Prompter::Yes);
        },
        "Quit now?");
}

// Each dialog call, whatever its kind, takes the next queued entry: the open gets the first path,
// the save gets the cancel and the folder gets the second path.
TEST(ScriptedFileDialogs, AnswersInOrderAndRecordsRequests) {
    ScriptedFileDialogs files;
    files.choose(QStringLiteral("/data/lab.csv"));
    files.cancel();
    files.choose(QStringLiteral("/data/images"));

    EXPECT_EQ(files.openFile(QStringLiteral("Import"), QStringLiteral("Lists (*.csv)"),
                             QStringLiteral("csv"), QStringLiteral("/data")),
              QStringLiteral("/data/lab.csv"));
    EXPECT_EQ(files.saveFile(QStringLiteral("Export"), QStringLiteral("Lists (*.csv)"),
                             QStringLiteral("csv"), QStringLiteral("/out")),
              std::nullopt);
    EXPECT_EQ(files.chooseFolder(QStringLiteral("Images"), QStringLiteral("/data")),
              QStringLiteral("/data/images"));

    using Kind = FileDialogRequest::Kind;
    // Each request keeps its kind, title, filter, default extension and initial folder.
    ASSERT_EQ(files.requests().size(), 3u);
    EXPECT_EQ(files.requests()[0].kind, Kind::Open);
    EXPECT_EQ(files.requests()[0].filter, QStringLiteral("Lists (*.csv)"));
    EXPECT_EQ(files.requests()[0].defaultExtension, QStringLiteral("csv"));
    EXPECT_EQ(files.requests()[1].kind, Kind::Save);
    EXPECT_EQ(files.requests()[1].title, QStringLiteral("Export"));
    EXPECT_EQ(files.requests()[1].initialFolder, QStringLiteral("/out"));
    EXPECT_EQ(files.requests()[2].kind, Kind::Folder);
}

// result starts with a value, so nullopt proves that the cancelled result was assigned.
TEST(ScriptedFileDialogs, UnqueuedDialogFailsAndIsCancelled) {
    ScriptedFileDialogs files;
    std::optional<QString> result = QStringLiteral("untouched");
    EXPECT_NONFATAL_FAILURE(
        result = files.saveFile(QStringLiteral("Export the list"), QString(), QString(), QString()),
        "Export the list");
    EXPECT_EQ(result, std::nullopt);
}

// Code under test sees the scripted objects through the bundle, not copies of them.
TEST(ScriptedServices, BundleReachesTheScriptedObjects) {
    ScriptedServices scripted;
    // The bundle is copied before the scripted objects change, yet every call through the copy
    // reaches them.
    const Services services = scripted.services;

    // The clock starts at ScriptedClock::start(); 90 minutes is 5400 seconds past it.
    scripted.clock.advance(std::chrono::minutes(90));
    EXPECT_EQ(services.clock.now(), ScriptedClock::start().addSecs(90 * 60));

    // The exit code is recorded in call order.
    services.terminator.endProgram(2);
    EXPECT_TRUE(scripted.terminator.ended());
    EXPECT_EQ(scripted.terminator.exitCodes(), std::vector<int>{2});

    // When start is set to fail, startProgram returns false but the attempt is still recorded; an
    // argument with a space stays one element.
    scripted.launcher.setStartSucceeds(false);
    EXPECT_FALSE(services.launcher.startProgram(
        QStringLiteral("viewer"), {QStringLiteral("a b"), QStringLiteral("c")}, QString()));
    ASSERT_EQ(scripted.launcher.started().size(), 1u);
    EXPECT_EQ(scripted.launcher.started()[0].arguments,
              (QStringList{QStringLiteral("a b"), QStringLiteral("c")}));

    // showHelp returns true and records the topic it was asked for.
    EXPECT_TRUE(services.browser.showHelp(QStringLiteral("help.html"), QStringLiteral("start")));
    ASSERT_EQ(scripted.browser.helpRequests().size(), 1u);
    EXPECT_EQ(scripted.browser.helpRequests()[0].topic, QStringLiteral("start"));

    scripted.prompter.answer(Prompter::Ok);
    EXPECT_EQ(services.prompter.show(Icon::Information, QStringLiteral("Done"),
                                     QStringLiteral("Finished."), Prompter::Ok, Prompter::Ok),
              Prompter::Ok);
    EXPECT_EQ(scripted.prompter.shown().size(), 1u);
}

// What a test does while a prompt is up runs before the prompt is answered, and may itself
// bring up a prompt.
TEST(ScriptedPrompter, WhatHappensWhileAPromptIsUpRunsBeforeItIsAnswered) {
    // The callback given to expect runs inside the outer show, before it returns Yes. The inner
    // show uses the Ok queued in the callback. The outer prompt is recorded before the callback
    // runs, so the inner one is at index 1.
    ScriptedPrompter prompter;
    std::vector<QString> order;
    prompter.expect(QStringLiteral("Outer"), QStringLiteral("First?"), Prompter::Yes, [&] {
        order.push_back(QStringLiteral("while the first is up"));
        prompter.answer(Prompter::Ok);
        prompter.show(Icon::Information, QStringLiteral("Inner"), QStringLiteral("Second."),
                      Prompter::Ok, Prompter::Ok);
        order.push_back(QStringLiteral("second answered"));
    });
    EXPECT_EQ(prompter.show(Icon::Question, QStringLiteral("Outer"), QStringLiteral("First?"),
                            Prompter::Yes | Prompter::No, Prompter::No),
              Prompter::Yes);
    order.push_back(QStringLiteral("first answered"));
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("while the first is up"),
                                           QStringLiteral("second answered"),
                                           QStringLiteral("first answered")}));
    ASSERT_EQ(prompter.shown().size(), 2u);
    EXPECT_EQ(prompter.shown()[1].title, QStringLiteral("Inner"));
}

} // namespace
} // namespace kes
