// The real window on Qt's offscreen platform, playing through a real PulseAudio server
// (tests/kit/SoundServer.h) that goes away and comes back while the window runs, and on the sink
// named by the server's name for it.

#include <QApplication>
#include <QtTest>

#include "app/uMain.h"
#include "tests/kit/SoundServer.h"

class TestMainOutput : public QObject {
    Q_OBJECT

private slots:
    void aLostOutputIsToldWithoutABoxAndWhenItIsBack()
    {
        kit::TSoundServer server;
        if (!server.WhyNot().empty())
            QSKIP(server.WhyNot().c_str());
        for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "SDL_AUDIODRIVER"})
            qputenv(name, server.Environment().value(name).toUtf8());
        TMain w([] { return true; });
        w.show();
        QVERIFY2(w.DXSound1.Initialized(), w.DXSound1.InitError().c_str());
        QCOMPARE(w.windowTitle(), QString("Kora-Klangerzeuger"));

        server.Restart(500);
        const QString lost = QString::fromUtf8("Audioausgabe „KoraA“ verloren; neuer Versuch jede Sekunde, der Lauf "
                                               "geht weiter.");
        QTRY_COMPARE_WITH_TIMEOUT(w.windowTitle(), QString::fromUtf8("Kora-Klangerzeuger – ") + lost, 5000);
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(w.toolTip().contains(lost));

        QTRY_COMPARE_WITH_TIMEOUT(w.windowTitle(), QString("Kora-Klangerzeuger"), 10000);
        QVERIFY2(w.toolTip().contains(QString::fromUtf8("Audioausgabe wieder da: „KoraA“ nach ")), qPrintable(w.toolTip()));
        QVERIFY2(w.toolTip().contains(QString::fromUtf8("Audioausgabe: pulseaudio „KoraA“")), qPrintable(w.toolTip()));
        QVERIFY(w.toolTip().contains(QString::fromUtf8("Verspätete Blöcke: ")));
    }

    // The window opens the device KORA_AUDIO_DEVICE names by the server's name for the sink too.
    void theOutputIsChosenByTheSinksServerName()
    {
        kit::TSoundServer server;
        if (!server.WhyNot().empty())
            QSKIP(server.WhyNot().c_str());
        for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "SDL_AUDIODRIVER"})
            qputenv(name, server.Environment().value(name).toUtf8());
        qputenv("KORA_AUDIO_DEVICE", "kora_b");
        TMain w([] { return true; });
        qunsetenv("KORA_AUDIO_DEVICE");
        w.show();
        QVERIFY2(w.DXSound1.Initialized(), w.DXSound1.InitError().c_str());
        QCOMPARE(QString::fromStdString(w.DXSound1.DSound()->DeviceName()), QString("KoraB"));
    }
};

QTEST_MAIN(TestMainOutput)
#include "test_main_output.moc"
