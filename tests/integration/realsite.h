#pragma once
// A console over the built-in engine on a site in a temporary folder, with scripted services:
// the program, config and runtime folders exist, and open() leaves the engine as start-up
// does (settings read, both databases open, the system base known).

#include "console/context.h"
#include "localengine/localengine.h"
#include "support/gui/scriptedservices.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kes {

struct RealSite {
    RealSite()
        : engine(LocalEngine::Options{root.path() + QStringLiteral("/data"), {}}),
          context(engine, services.services) {
        context.paths = engine.folders().paths();
        context.programFolder = root.path() + QStringLiteral("/program");
        context.configFolder = root.path() + QStringLiteral("/config");
        context.runtimeFolder = root.path() + QStringLiteral("/run");
        for (const QString& folder :
             {context.programFolder, context.configFolder, context.runtimeFolder})
            QDir().mkpath(folder);
    }

    ::testing::AssertionResult open() {
        if (const auto rc = engine.GetINIFile(context.settings))
            return ::testing::AssertionFailure() << "GetINIFile answered " << rc;
        if (const auto rc = engine.OpenProfilesDatabase())
            return ::testing::AssertionFailure() << "OpenProfilesDatabase answered " << rc;
        if (const auto rc = engine.OpenClientsDatabase())
            return ::testing::AssertionFailure() << "OpenClientsDatabase answered " << rc;
        if (const auto rc = engine.GetClientBase(context.systemBase))
            return ::testing::AssertionFailure() << "GetClientBase answered " << rc;
        return ::testing::AssertionSuccess();
    }

    QTemporaryDir root;
    LocalEngine engine;
    ScriptedServices services;
    ConsoleContext context;
};

} // namespace kes
