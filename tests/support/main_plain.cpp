// Test main for the programs without Qt.
#include "support/isolatedhome.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Static: removed also when a test ends the program with exit().
    static const kes::test::IsolatedHome home;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
