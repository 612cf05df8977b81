#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include "core/platform/PortMap.h"

int main(int argc, char** argv) {
    // The tests draw offscreen; listing them must not need a display either.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The Auto Identify page watches the ports from the start: every test sees only the
    // simulated handhelds it plugs in itself, never a real port or another test program's.
    QTemporaryDir ports;
    const std::string folder = (ports.path() + QStringLiteral("/ports")).toStdString();
    const std::string sysfs = (ports.path() + QStringLiteral("/sys")).toStdString();
    QDir().mkpath(QString::fromStdString(sysfs));
    std::string error;
    kestrix::platform::PortMap::EnsureFolder(folder, &error);
    kestrix::platform::PortMap::SetCurrent(sysfs, folder);
    // Nor what another run remembered of the handhelds' families.
    qputenv("XDG_STATE_HOME", (ports.path() + QStringLiteral("/state")).toUtf8());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
