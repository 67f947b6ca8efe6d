// The stand-in's web page in a real browser engine: it tells whether the desktop bridge is
// there and lists the documents the bridge reports.
#include "standinserver.h"

#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QtTest>

// Each data row loads the server's documents page in a new browser page, with or without a bridge
// script, and reads back the state the page's own script records in the DOM.
class TestStandinPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void bridgeAndDocuments_data();
    void bridgeAndDocuments();

private:
    QString evaluate(QWebEnginePage &page, const QString &script);

    // One server serves every row; its origin is only valid after initTestCase has made it listen.
    StandinServer m_server;
};

void TestStandinPage::initTestCase()
{
    // Port 0 lets the system pick a free port, which origin() then reports.
    QVERIFY(m_server.listen(0));
}

QString TestStandinPage::evaluate(QWebEnginePage &page, const QString &script)
{
    // runJavaScript answers through a callback on the event loop, so done is set there and
    // qWaitFor spins the loop for up to 10 seconds; a script that never answers yields the marker
    // text, which matches no expected value.
    QString result;
    bool done = false;
    page.runJavaScript(script, [&](const QVariant &value) {
        result = value.toString();
        done = true;
    });
    QTest::qWaitFor([&] { return done; }, 10000);
    return done ? result : QStringLiteral("(no answer)");
}

void TestStandinPage::bridgeAndDocuments_data()
{
    QTest::addColumn<QString>("bridge");
    QTest::addColumn<QString>("expected");
    // Expected text is the body's bridge data attribute, its documents data attribute and the
    // table's row count, joined by bars in the order the state script below builds them.
    QTest::newRow("no bridge") << QString() << "absent|no-bridge|0";
    QTest::newRow("bridge with two documents")
        << "window.orvaneSign = { version: 'test', listDocuments: function () { return Promise.resolve("
           "[{ title: 'Sutartis', status: 'LOCAL', relative_path: 'Sutartis.pdf' }, { title: '<b>x</b>', status: "
           "'SIGNED' }]); } };"
           "window.orvaneUsbBridge = { version: 'test' };"
        << "present|loaded|2";
    // This bridge has a documents call but no USB object, and its promise rejects, so the page
    // should report a partial bridge, an error and no rows.
    QTest::newRow("bridge that fails")
        << "window.orvaneSign = { listDocuments: function () { return Promise.reject(new Error('ORVANE_SIGN_X')); } };"
        << "partial|error|0";
}

void TestStandinPage::bridgeAndDocuments()
{
    QFETCH(QString, bridge);
    QFETCH(QString, expected);
    // A new profile per row keeps one row's injected scripts and storage away from the next.
    QWebEngineProfile profile;
    QWebEnginePage page(&profile);
    if (!bridge.isEmpty()) {
        QWebEngineScript script;
        // Injected at document creation in the main world so window.orvaneSign already exists when
        // the page's own script looks for it.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setSourceCode(bridge);
        page.scripts().insert(script);
    }
    // The spy exists before load() so the finished signal cannot be missed.
    QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
    page.load(QUrl(m_server.origin() + QStringLiteral("/sign/app/documents/")));
    QVERIFY(loaded.wait(20000));
    // The first argument of loadFinished is the success flag.
    QVERIFY(loaded.first().first().toBool());
    const QString state = QStringLiteral("document.body.dataset.bridge + '|' + document.body.dataset.documents + '|' + "
                                         "document.querySelectorAll('#documents-table tbody tr').length");
    // Retried because the page fills its data attributes only after the bridge's promise settles,
    // which can come after loading has finished.
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(page, state), expected, 10000);
    if (expected.endsWith(QLatin1String("|2"))) // page text, never markup, from the bridge
        QCOMPARE(evaluate(page, "document.querySelectorAll('#documents-table b').length"), QStringLiteral("0"));
}

QTEST_MAIN(TestStandinPage)
#include "test_standinpage.moc"
