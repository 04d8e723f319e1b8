// Test main for panel layers: widgets run on the offscreen platform unless told otherwise.
#include "support/isolatedhome.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Static: removed also when a test ends the program with exit().
    static const kes::test::IsolatedHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
