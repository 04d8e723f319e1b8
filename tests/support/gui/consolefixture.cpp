/*
 * Builds the temporary folder tree a console needs and a context pointed at it, with the scripted
 * engine answering GetClientBase with the site base folder.
 */
#include "support/gui/consolefixture.h"

#include <QDir>

namespace kes::test {

ConsoleFixture::ConsoleFixture() {
    for (const char* folder : {"program", "config", "run", "site/KST/BIOS"})
        QDir().mkpath(root.filePath(QString::fromLatin1(folder)));
    // The runtime folder is left readable, writable and searchable by its owner alone, mode 0700.
    QFile::setPermissions(root.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The base is captured by value with a trailing slash, so every GetClientBase call gets the
    // same text and returns 0.
    const QString base = systemBaseFolder() + u'/';
    engine.on.GetClientBase = [base](QString& text) {
        text = base;
        return std::int32_t(0);
    };
    context = newContext();
}

std::unique_ptr<ConsoleContext> ConsoleFixture::newContext() {
    auto made = std::make_unique<ConsoleContext>(engine, services.services);
    // Only the path of the servers folder is mapped; the constructor does not create it.
    made->paths = PathMap(root.filePath(QStringLiteral("servers")));
    made->programFolder = root.filePath(QStringLiteral("program"));
    made->configFolder = root.filePath(QStringLiteral("config"));
    made->runtimeFolder = root.filePath(QStringLiteral("run"));
    return made;
}

} // namespace kes::test
