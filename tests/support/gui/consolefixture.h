#pragma once
// A console context over a scripted engine and scripted services, with its own temporary
// folders: the program folder, the per-user config folder, the runtime folder and a system
// base folder (what the scripted GetClientBase answers).

#include "console/context.h"
#include "support/gui/scriptedservices.h"
#include "support/scriptedengine.h"

#include <QTemporaryDir>

#include <memory>

namespace kes::test {

struct ConsoleFixture {
    ConsoleFixture();

    QString programFolder() const { return context->programFolder; }
    QString systemBaseFolder() const { return root.filePath(QStringLiteral("site/KST")); }
    // Makes a fresh context over the same engine, services and folders (a second console
    // started against the same site and workstation folders).
    std::unique_ptr<ConsoleContext> newContext();

    QTemporaryDir root;
    ScriptedEngine engine;
    ScriptedServices services;
    std::unique_ptr<ConsoleContext> context;
};

} // namespace kes::test
