// GoogleTest main with a QGuiApplication, so tests can run the event loop, sockets,
// timers and (offscreen) windows. The process is cut off from the user's own settings
// and folders before anything reads them.
#include "Hermetic.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testsupport::isolateFromUser();
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
