// The entry point of every test program: the session variables of the machine that runs it are
// replaced by private folders before any test starts, so that a result does not depend on whether
// that machine has a display or a session bus.

#include <gtest/gtest.h>

#include "base/testing/desktop_session.h"

int main(int argc, char** argv) {
    static tovrelin::testing::SessionFolders folders;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
