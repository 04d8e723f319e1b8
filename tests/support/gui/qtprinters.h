#pragma once
// Readable Qt values in test failure messages. Qt's types live in the global namespace, so the
// printers do too, where the test framework finds them.

#include <ostream>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

void PrintTo(const QString& text, std::ostream* os);
void PrintTo(const QStringList& list, std::ostream* os);
void PrintTo(const QDateTime& time, std::ostream* os);
void PrintTo(const QUrl& url, std::ostream* os);
