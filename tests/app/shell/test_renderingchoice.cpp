// The choice of software drawing made before the application exists: which devices count as a
// GPU, when the environment asks for it (X without a GPU, no graphics choice of the user's),
// and what it sets.
#include "shell/renderingchoice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every variable the choice reads or writes.
const char *const kVariables[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                                  "QT_XCB_GL_INTEGRATION", "QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QT_OPENGL"};

// Only the given "NAME=value" settings of those variables are set.
void useEnvironment(const QStringList &settings)
{
    // Clears every listed variable first, so that settings left by an earlier row or by the shell
    // running the test cannot leak into a case.
    for (const char *name : kVariables)
        qunsetenv(name);
    // Each setting splits at its first '='. section(…, 1) keeps everything after it, so a value
    // that itself holds '=' survives whole; "QT_QPA_PLATFORM=xcb" sets QT_QPA_PLATFORM to "xcb".
    for (const QString &setting : settings)
        qputenv(setting.section(QLatin1Char('='), 0, 0).toLatin1().constData(), setting.section(QLatin1Char('='), 1).toUtf8());
}

// A device folder holding the given (empty) nodes.
QString deviceFolder(const QTemporaryDir &dir, const QStringList &nodes)
{
    // A node may name a subfolder, as "dri/renderD128" does, so its parent folder ("dri") is made
    // before the empty file is written.
    for (const QString &node : nodes) {
        QDir().mkpath(QFileInfo(dir.filePath(node)).absolutePath());
        QFile file(dir.filePath(node));
        // Opening for writing creates the empty node. The file closes when `file` leaves scope at
        // the end of each pass.
        file.open(QIODevice::WriteOnly);
    }
    // The temporary folder's root is what the check scans, so only the nodes made above exist
    // there.
    return dir.path();
}

}  // namespace

class TestRenderingChoice : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void gpuDevices_data();
    void gpuDevices();
    void whenSoftwareDrawingIsChosen_data();
    void whenSoftwareDrawingIsChosen();
    void choiceSetsTheEnvironmentOnlyWithoutGpu();
};

// Runs after every test function and leaves only QT_QPA_PLATFORM=offscreen set, so the following
// functions start from the same environment.
void TestRenderingChoice::cleanup()
{
    useEnvironment({QStringLiteral("QT_QPA_PLATFORM=offscreen")});
}

void TestRenderingChoice::gpuDevices_data()
{
    QTest::addColumn<QStringList>("nodes");
    QTest::addColumn<bool>("gpu");
    QTest::newRow("no devices") << QStringList() << false;
    QTest::newRow("display card without a render node") << QStringList{"dri/card0"} << false;
    QTest::newRow("render node") << QStringList{"dri/card0", "dri/renderD128"} << true;
    QTest::newRow("proprietary driver") << QStringList{"nvidiactl"} << true;
}

void TestRenderingChoice::gpuDevices()
{
    QFETCH(QStringList, nodes);
    QFETCH(bool, gpu);
    QTemporaryDir dir;
    // The temporary folder is passed as the device folder, so the devices of the machine running
    // the test play no part in the answer.
    QCOMPARE(RenderingChoice::hasGpuDevice(deviceFolder(dir, nodes)), gpu);
}

void TestRenderingChoice::whenSoftwareDrawingIsChosen_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("gpu");
    QTest::addColumn<bool>("software");
    // Software drawing is expected only in the two rows that select X without a GPU, a Wayland
    // hint or any graphics variable of the user's; every other row flips one of those.
    QTest::newRow("X named, no GPU") << QStringList{"QT_QPA_PLATFORM=xcb"} << false << true;
    QTest::newRow("X by default, no GPU") << QStringList{"DISPLAY=:7"} << false << true;
    QTest::newRow("X with a GPU") << QStringList{"QT_QPA_PLATFORM=xcb"} << true << false;
    QTest::newRow("Wayland session") << QStringList{"DISPLAY=:7", "WAYLAND_DISPLAY=wayland-0"} << false << false;
    QTest::newRow("Wayland session type") << QStringList{"DISPLAY=:7", "XDG_SESSION_TYPE=wayland"} << false << false;
    QTest::newRow("offscreen") << QStringList{"QT_QPA_PLATFORM=offscreen"} << false << false;
    QTest::newRow("no display") << QStringList() << false << false;
    QTest::newRow("user chose the OpenGL integration")
        << QStringList{"QT_QPA_PLATFORM=xcb", "QT_XCB_GL_INTEGRATION=xcb_egl"} << false << false;
    QTest::newRow("user chose the Qt Quick backend")
        << QStringList{"QT_QPA_PLATFORM=xcb", "QT_QUICK_BACKEND=rhi"} << false << false;
    QTest::newRow("user chose the graphics API") << QStringList{"DISPLAY=:7", "QSG_RHI_BACKEND=opengl"} << false << false;
}

void TestRenderingChoice::whenSoftwareDrawingIsChosen()
{
    QFETCH(QStringList, environment);
    QFETCH(bool, gpu);
    QFETCH(bool, software);
    useEnvironment(environment);
    // The GPU answer is passed in directly, so this table tests only how the environment is read.
    QCOMPARE(RenderingChoice::drawsInSoftware(gpu), software);
}

// The order matters: the first call must set nothing. If it ran second, QT_XCB_GL_INTEGRATION
// would already be set, which the table treats as the user's own choice.
void TestRenderingChoice::choiceSetsTheEnvironmentOnlyWithoutGpu()
{
    QTemporaryDir withGpu;
    useEnvironment({QStringLiteral("DISPLAY=:7")});
    // A render node counts as a GPU, so the call returns false and neither variable below may
    // appear.
    QVERIFY(!RenderingChoice::chooseBeforeApplication(deviceFolder(withGpu, {QStringLiteral("dri/renderD128")})));
    QVERIFY(!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"));
    QVERIFY(!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"));

    QTemporaryDir withoutGpu;
    // The environment still holds only DISPLAY=:7, meaning X, and "dri/card0" alone is no GPU, so
    // software drawing is chosen and both variables are set.
    QVERIFY(RenderingChoice::chooseBeforeApplication(deviceFolder(withoutGpu, {QStringLiteral("dri/card0")})));
    QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray("none"));
    QCOMPARE(qgetenv("QT_QUICK_BACKEND"), QByteArray("software"));
}

QTEST_GUILESS_MAIN(TestRenderingChoice)
#include "test_renderingchoice.moc"
