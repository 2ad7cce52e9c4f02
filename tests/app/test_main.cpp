// The real window on Qt's offscreen platform, with SDL's dummy audio driver (real time, no
// sound card) and a real data server on a loopback port.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include "app/uGerman.h"
#include "app/uMain.h"
#include "audio/DXSounds.h"
#include "os/uSystem.h"
#include "sound/uDatasets.h"
#include "sound/uSound.h"
#include "tests/kit/Frames.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace fs = std::filesystem;

namespace {

// Answers the modal dialogs that open from now on, in order, each with the next of Answers,
// and keeps the texts of the message boxes.
class TModalAnswerer : public QObject {
public:
    using TAnswer = std::function<void(QWidget*)>;
    std::vector<QString> Texts;

    explicit TModalAnswerer(std::vector<TAnswer> Answers = {}) : FAnswers(std::move(Answers))
    {
        connect(&FTimer, &QTimer::timeout, this, [this] { Poll(); });
        FTimer.start(5);
    }

    static void Ok(QWidget* w) { static_cast<QDialog*>(w)->accept(); }

private:
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal == FLast && FAnswered.hasExpired(AnswerTimeoutMs)) {
            // The answer did not close it: close it, so that the test fails where it checks the
            // outcome instead of hanging in the modal loop.
            static_cast<QDialog*>(modal)->reject();
            return;
        }
        if (!modal || modal == FLast)
            return;
        FLast = modal;
        FAnswered.start();
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            Texts.push_back(box->text());
        if (FNext < FAnswers.size())
            FAnswers[FNext++](modal);
        else
            Ok(modal);
    }

    static constexpr int AnswerTimeoutMs = 30000;
    QTimer FTimer;
    QElapsedTimer FAnswered;
    QPointer<QWidget> FLast;
    std::vector<TAnswer> FAnswers;
    std::size_t FNext = 0;
};

// A data server that accepts one client and answers its greeting with Result.
class TTestServer : public QObject {
public:
    explicit TTestServer(char Result = 0) : FResult(Result)
    {
        QVERIFY(FServer.listen(QHostAddress::LocalHost));
        connect(&FServer, &QTcpServer::newConnection, this, [this] {
            Client = FServer.nextPendingConnection();
            connect(Client, &QTcpSocket::readyRead, this, [this] {
                Received += Client->readAll().toStdString();
                if (!FGreeted && Received.size() >= 27) {
                    FGreeted = true;
                    Client->write(QByteArray::fromStdString(kit::Frame(std::string{0, 2, FResult})));
                }
            });
        });
    }
    QString Port() const { return QString::number(FServer.serverPort()); }
    void Send(const std::string& Bytes)
    {
        Client->write(QByteArray::fromStdString(Bytes));
        Client->flush();
    }

    QTcpSocket* Client = nullptr;
    std::string Received;

private:
    QTcpServer FServer;
    char FResult;
    bool FGreeted = false;
};

// The times at which a widget paints, on the clock given.
class TPaintLog : public QObject {
public:
    TPaintLog(QWidget* Widget, const QElapsedTimer& Clock) : FClock(Clock) { Widget->installEventFilter(this); }
    std::vector<qint64> Times;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        if (Event->type() == QEvent::Paint)
            Times.push_back(FClock.elapsed());
        return QObject::eventFilter(Watched, Event);
    }

private:
    const QElapsedTimer& FClock;
};

} // namespace

class TestMain : public QObject {
    Q_OBJECT

    // This run's folder beside the test program, where the window looks for wave files.
    std::unique_ptr<kit::TTempDir> FDir;

    fs::path WriteSet(const std::string& Name, const std::string& Sounds)
    {
        const fs::path p = FDir->Path() / Name;
        std::ofstream(p, std::ios::binary) << "<set name=\"" << Name << "\">" << Sounds << "</set>";
        return p;
    }
    std::string Sound(const std::string& Name, const std::string& Wave, const std::string& Body = "")
    {
        return "<sound name=\"" + Name + "\"><file name=\"" + FDir->Name() + "\\" + Wave + "\"/>" + Body + "</sound>";
    }

    // The open dialog's name field, clicked into as a user would before typing. Without the focus
    // there, the dialog writes the files it selects for the typed text back into the field, next
    // to the one chosen last time. Null when the dialog or the field does not become active.
    static QLineEdit* FocusedNameField(QWidget* Dialog)
    {
        auto* name = Dialog->findChild<QLineEdit*>("fileNameEdit");
        if (!name || !QTest::qWaitForWindowActive(Dialog))
            return nullptr;
        QTest::mouseClick(name, Qt::LeftButton);
        return QTest::qWaitFor([name] { return name->hasFocus(); }) ? name : nullptr;
    }

    // Runs the load button with Path chosen in the real open dialog.
    static void Load(TMain& w, const fs::path& Path, std::vector<QString>* Texts = nullptr)
    {
        TModalAnswerer answer({[&](QWidget* Modal) {
            auto* dialog = qobject_cast<QFileDialog*>(Modal);
            if (!dialog) {
                auto* box = qobject_cast<QMessageBox*>(Modal);
                const QString text = box ? box->text() : QString(Modal->metaObject()->className());
                TModalAnswerer::Ok(Modal);
                QFAIL(qPrintable("expected the open dialog, got: " + text));
            }
            // As a user would: type the path into the name field and press Enter.
            QLineEdit* name = FocusedNameField(dialog);
            QVERIFY(name);
            name->setText(QString::fromStdString(Path.string()));
            QTest::keyClick(name, Qt::Key_Return);
        }});
        w.BtnLoad->click();
        if (Texts)
            *Texts = answer.Texts;
    }

    // Runs the load button with Path chosen, then answers the progress dialog, when it shows,
    // with Progress.
    static void LoadWatched(TMain& w, const fs::path& Path, const TModalAnswerer::TAnswer& Progress)
    {
        TModalAnswerer answer({[&](QWidget* Modal) {
                                   QLineEdit* name = FocusedNameField(Modal);
                                   QVERIFY(name);
                                   name->setText(QString::fromStdString(Path.string()));
                                   QTest::keyClick(name, Qt::Key_Return);
                               },
                               Progress});
        w.BtnLoad->click();
    }

    // A set whose waves take a few seconds to load: 24 distinct waves of ten seconds, each
    // played at a frequency without bound (a division by a value that may be 0), so that each
    // gets the resampler's copies.
    fs::path WriteSlowSet()
    {
        std::string sounds;
        for (int i = 0; i < SlowSetSounds; ++i) {
            const std::string wave = QString("slow%1.wav").arg(i).toStdString();
            if (!fs::exists(FDir->Path() / wave))
                kit::WriteWave(FDir->File(wave), 44100, 1, kit::Sine(200.0 + 10 * i, 44100, 10.0));
            sounds += Sound(QString("S%1").arg(i).toStdString(), wave,
                            "<frequency operator=\"DIVIDE\"><dependency value=\"RPM\"><refpoint x=\"0\" y=\"1\"/>"
                            "</dependency><dependency value=\"Load\"><refpoint x=\"0\" y=\"-1\"/><refpoint x=\"1\" "
                            "y=\"1\"/></dependency></frequency>");
        }
        return WriteSet("slow.xml", sounds);
    }
    static constexpr int SlowSetSounds = 24;

    static void Connect(TMain& w, TTestServer& Server)
    {
        w.cbPort->setEditText(Server.Port());
        w.btnConnect->click();
        QTRY_COMPARE(w.btnConnect->text(), QString("Trennen"));
        QTRY_VERIFY(Server.Received.size() >= 27);
    }

    static std::unique_ptr<TMain> NewWindow()
    {
        auto w = std::make_unique<TMain>([] { return true; });
        w->dlgLoadSet->setOption(QFileDialog::DontUseNativeDialog);
        w->show();
        return w;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(SpeakGerman(*QCoreApplication::instance()));
        FDir = std::make_unique<kit::TTempDir>(ExecutableDir());
        // One second of a steady level, 3000 in 16 bits.
        for (const char* name : {"a.wav", "b.wav"})
            kit::WriteWave(FDir->File(name), 22050, 1, kit::Constant(3000.0f / 32768.0f, 22050));
    }
    void cleanupTestCase() { FDir.reset(); }

    void windowAsDesigned()
    {
        auto w = NewWindow();
        QCOMPARE(w->windowTitle(), QString("Kora-Klangerzeuger"));
        QCOMPARE(w->size(), QSize(500, 191));
        QCOMPARE(w->minimumSize(), w->maximumSize());
        QVERIFY(!(w->windowFlags() & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(w->GroupBox1->title(), QString(" TCP-Verbindung "));
        QCOMPARE(w->laServer->text(), QString("Server:"));
        QCOMPARE(w->Label5->text(), QString("Port:"));
        QCOMPARE(w->edServer->text(), QString("localhost"));
        QCOMPARE(w->cbPort->currentText(), QString("1435"));
        QCOMPARE(w->cbPort->count(), 1);
        QCOMPARE(w->ListView1->headerItem()->text(3), QString("Frequency"));
        QCOMPARE(w->ListView1->width(), 352);
        QCOMPARE(w->ListView1->height(), 191);
        QCOMPARE(w->dlgLoadSet->directory().absolutePath() + "/", QString::fromStdString(ExecutableDir()));
        QCOMPARE(w->dlgLoadSet->nameFilters(), QStringList{"XML SoundSets (*.xml)"});

        // Program start: only the load button is enabled.
        QVERIFY(w->BtnLoad->isEnabled());
        QVERIFY(!w->btnConnect->isEnabled());
        QCOMPARE(w->btnConnect->text(), QString("Verbinden"));
        QVERIFY(!w->bStartStop->isEnabled());
        QCOMPARE(w->bStartStop->text(), QString("Start"));

        // Tab order: load, list, then the group box's connect, server, port, start.
        const QList<QWidget*> tabbed = {w->BtnLoad, w->ListView1, w->btnConnect, w->edServer, w->cbPort, w->bStartStop};
        QList<QWidget*> chain;
        QWidget* next = w->BtnLoad;
        for (int i = 0; i < 100 && chain.size() < tabbed.size(); ++i, next = next->nextInFocusChain())
            if (tabbed.contains(next) && !chain.contains(next))
                chain.append(next);
        QCOMPARE(chain, tabbed);
    }

    void priorityRefusedShowsItsMessageOnce()
    {
        TModalAnswerer answer;
        TMain w([] { return false; });
        QCOMPARE(answer.Texts.size(), std::size_t(1));
        QCOMPARE(answer.Texts[0], QString::fromUtf8("Threadpriorisierung fehlgeschlagen. Stocken der Ausgabe möglich."));
        QVERIFY(!w.isVisible());
    }

    void loadListsTheSoundsAndEnablesConnect()
    {
        auto w = NewWindow();
        const fs::path set = WriteSet("two.xml", Sound("Motor", "a.wav") + Sound("Gr\xFCn", "b.wav"));
        Load(*w, set);
        QCOMPARE(w->ListView1->topLevelItemCount(), 2);
        QCOMPARE(w->ListView1->topLevelItem(1)->text(0), QString::fromUtf8("Grün"));
        for (int c = 1; c <= 3; ++c)
            QCOMPARE(w->ListView1->topLevelItem(0)->text(c), QString("0"));
        QVERIFY(w->btnConnect->isEnabled());
        QVERIFY(!w->bStartStop->isEnabled());

        // An empty set enables the button as well. (One window at a time: it holds the device.)
        w.reset();
        auto empty = NewWindow();
        Load(*empty, WriteSet("empty.xml", ""));
        QCOMPARE(empty->ListView1->topLevelItemCount(), 0);
        QVERIFY(empty->btnConnect->isEnabled());
    }

    void theOpenDialogSpeaksGerman()
    {
        auto w = NewWindow();
        QStringList buttons, labels;
        TModalAnswerer answer({[&](QWidget* Modal) {
            for (const QPushButton* button : Modal->findChildren<QPushButton*>())
                buttons << button->text().remove('&');
            for (const QLabel* label : Modal->findChildren<QLabel*>())
                labels << label->text().remove('&');
            static_cast<QDialog*>(Modal)->reject();
        }});
        w->BtnLoad->click();
        QVERIFY2(buttons.contains("Abbrechen"), qPrintable(buttons.join(", ")));
        QVERIFY2(labels.contains("Suchen in:"), qPrintable(labels.join(", ")));
    }

    void cancellingTheDialogChangesNothing()
    {
        auto w = NewWindow();
        Load(*w, WriteSet("one.xml", Sound("Motor", "a.wav")));
        TModalAnswerer cancel({[](QWidget* Modal) { static_cast<QDialog*>(Modal)->reject(); }});
        w->BtnLoad->click();
        QCOMPARE(w->ListView1->topLevelItemCount(), 1);
        QVERIFY(w->Sounds());
        QCOMPARE(w->Sounds()->Count(), 1);
    }

    void faultySecondSoundKeepsTheFirst()
    {
        auto w = NewWindow();
        std::vector<QString> texts;
        const fs::path set =
            WriteSet("faulty.xml", Sound("Eins", "a.wav") + Sound("Zwei", "missing.wav") + Sound("Drei", "b.wav"));
        Load(*w, set, &texts);
        QCOMPARE(texts.size(), std::size_t(1));
        QCOMPARE(texts[0].section('\n', 0, 0), QString("Fehler beim Einlesen der Datei!"));
        QCOMPARE(w->ListView1->topLevelItemCount(), 1);
        QVERIFY(w->btnConnect->isEnabled());
    }

    void aFailedLoadSaysWhatAndWhereInGerman()
    {
        const struct {
            const char* Name;
            std::string Sounds;
            int Line;
            QString Says; // after the file and its line
        } cases[] = {
            {"comma.xml", std::string("\n").append(Sound("Eins", "a.wav", "<volume value=\"x\"><refpoint x=\"0\" y=\"0,55\"/></volume>")), 2,
             "<set name=\"comma.xml\"> <sound name=\"Eins\"> <volume> <refpoint>: das Attribut „y“ ist keine Zahl: "
             "„0,55“ (Dezimalpunkt statt Komma)"},
            {"missing.xml", Sound("Eins", "a.wav") + "\n\n" + Sound("Zwei", "fehlt.wav"), 3,
             "<set name=\"missing.xml\"> <sound name=\"Zwei\">: Die Wave-Datei „"},
            {"nofile.xml", "<sound name=\"Eins\"/>", 1, "<set name=\"nofile.xml\"> <sound name=\"Eins\">: kein <file>-Element"},
        };
        for (const auto& c : cases) {
            auto w = NewWindow();
            std::vector<QString> texts;
            const fs::path set = WriteSet(c.Name, c.Sounds);
            const QString file = QString::fromStdString(set.string());
            Load(*w, set, &texts);
            QCOMPARE(texts.size(), std::size_t(1));
            const QStringList lines = texts[0].split('\n');
            QCOMPARE(lines.first(), QString("Fehler beim Einlesen der Datei!"));
            QVERIFY2(texts[0].contains(file + ", Zeile " + QString::number(c.Line) + ":\n" + c.Says), qPrintable(texts[0]));
            QCOMPARE(lines.last(), "Genaueres: kora-klang --check \"" + file + "\"");
        }
    }

    void waveNamesAreRelativeToTheBaseSetting()
    {
        // A packaged user's own folder, far from the program's: the set names its wave as it
        // stands there.
        kit::TTempDir home;
        kit::WriteWave(home.File("own.wav"), 22050, 1, kit::Constant(0.1f, 2205));
        const fs::path set = home.Path() / "own.xml";
        std::ofstream(set, std::ios::binary) << "<set name=\"own\"><sound name=\"Eigen\"><file name=\"own.wav\"/></sound></set>";
        qputenv("KORA_BASE", QByteArray::fromStdString(home.Path().string()));
        auto w = NewWindow();
        std::vector<QString> texts;
        Load(*w, set, &texts);
        qunsetenv("KORA_BASE");
        QVERIFY(texts.empty());
        QCOMPARE(w->ListView1->topLevelItemCount(), 1);
        QCOMPARE(w->Sounds()->Get(0).FFileName, home.File("own.wav"));
    }

    void wholeSessionFollowsTheStateTable()
    {
        auto w = NewWindow();
        w->Datasets().Add(TDataset{0.0f, "Drehzahl", 7, -1});
        Load(*w, WriteSet("session.xml",
                          Sound("Motor", "a.wav", "<volume value=\"drehzahl\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/></volume>")));
        TTestServer server;
        Connect(*w, server);
        QVERIFY(!w->bStartStop->isEnabled());

        // The request: ID 7, then the end message.
        QTRY_COMPARE(server.Received.size(), std::size_t(27 + 9 + 8));

        // Values arrive: start enabled, nothing updated while the audio is stopped.
        server.Send(kit::DataFrame(kit::Record(7, 0.5f)));
        QTRY_VERIFY(w->bStartStop->isEnabled());
        QCOMPARE(w->bStartStop->text(), QString("Start"));
        QCOMPARE(w->ListView1->topLevelItem(0)->text(1), QString("0"));

        w->bStartStop->click();
        QCOMPARE(w->bStartStop->text(), QString("Stop"));
        QVERIFY(w->DXSound1.Primary().Playing());
        server.Send(kit::DataFrame(kit::Record(7, 0.5f)));
        QTRY_COMPARE(w->ListView1->topLevelItem(0)->text(1), QString("-1500"));
        QCOMPARE(w->ListView1->topLevelItem(0)->text(2), QString("0"));
        QCOMPARE(w->ListView1->topLevelItem(0)->text(3), QString("22050"));

        // Disconnect by the button while playing.
        w->btnConnect->click();
        QCOMPARE(w->btnConnect->text(), QString("Verbinden"));
        QCOMPARE(w->bStartStop->text(), QString("Start"));
        QVERIFY(!w->bStartStop->isEnabled());
        QVERIFY(!w->DXSound1.Primary().Playing());

        // Connect again, play, and let the server close: same captions, streams not stopped.
        TTestServer second;
        Connect(*w, second);
        second.Send(kit::DataFrame(kit::Record(7, 1.0f)));
        QTRY_VERIFY(w->bStartStop->isEnabled());
        w->bStartStop->click();
        second.Client->close();
        QTRY_COMPARE(w->btnConnect->text(), QString("Verbinden"));
        QCOMPARE(w->bStartStop->text(), QString("Start"));
        QVERIFY(!w->bStartStop->isEnabled());
        QVERIFY(!w->DXSound1.Primary().Playing());
        QVERIFY(w->Sounds()->Get(0).FStream->Playing());
    }

    void arithmeticErrorInTheUpdateIsDroppedSilently()
    {
        auto w = NewWindow();
        w->Datasets().Add(TDataset{0.0f, "X", 9, -1});
        // Volume 0.5 / X: X = 0 divides by zero.
        Load(*w, WriteSet("divide.xml",
                          Sound("A", "a.wav",
                                "<volume operator=\"divide\">"
                                "<dependency value=\"x\"><refpoint x=\"0\" y=\"0.5\"/></dependency>"
                                "<dependency value=\"x\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/></dependency>"
                                "</volume>")));
        TTestServer server;
        Connect(*w, server);
        server.Send(kit::DataFrame(kit::Record(9, 1.0f)));
        QTRY_VERIFY(w->bStartStop->isEnabled());
        w->bStartStop->click();

        TModalAnswerer answer;
        // Only the failing message is dropped: the one behind it in the same arrival is handled
        // (X = 0.5 gives volume 1, 0 hundredths of a decibel).
        server.Send(kit::DataFrame(kit::Record(9, 0.0f)) + kit::DataFrame(kit::Record(9, 0.5f)));
        QTRY_COMPARE(w->ListView1->topLevelItem(0)->text(1), QString("0"));
        QVERIFY(answer.Texts.empty());
        QCOMPARE(w->btnConnect->text(), QString("Trennen"));
    }

    void refusedGreetingClosesFirstThenTells()
    {
        auto w = NewWindow();
        Load(*w, WriteSet("refused.xml", ""));
        TTestServer server(2);
        TModalAnswerer answer({[&](QWidget* Modal) {
            // The connection is already down when the message shows.
            QCOMPARE(w->btnConnect->text(), QString("Verbinden"));
            QVERIFY(!w->bStartStop->isEnabled());
            TModalAnswerer::Ok(Modal);
        }});
        w->cbPort->setEditText(server.Port());
        w->btnConnect->click();
        QTRY_COMPARE(answer.Texts.size(), std::size_t(1));
        QCOMPARE(answer.Texts[0], QString::fromUtf8("Kora ist bereits verbunden. Trennen Sie zunächst Kora und versuchen Sie es dann erneut"));
    }

    void failedConnectionAndBadPortAreReported()
    {
        auto w = NewWindow();
        Load(*w, WriteSet("noserver.xml", ""));
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString port = QString::number(closed.serverPort());
        closed.close();

        TModalAnswerer answer;
        w->cbPort->setEditText(port);
        w->btnConnect->click();
        QTRY_COMPARE(answer.Texts.size(), std::size_t(1));
        QCOMPARE(answer.Texts[0], QString("Verbindung konnte nicht hergestellt werden."));
        QTRY_COMPARE(w->btnConnect->text(), QString("Verbinden"));

        w->cbPort->setEditText("");
        w->btnConnect->click();
        QTRY_COMPARE(answer.Texts.size(), std::size_t(2));
        QCOMPARE(w->btnConnect->text(), QString("Verbinden"));
    }

    void secondLoadWhilePlayingStopsAndReplacesRows()
    {
        auto w = NewWindow();
        Load(*w, WriteSet("first.xml", Sound("A", "a.wav") + Sound("B", "b.wav")));
        TTestServer server;
        Connect(*w, server);
        server.Send(kit::DataFrame(kit::Record(1, 1.0f)));
        QTRY_VERIFY(w->bStartStop->isEnabled());
        w->bStartStop->click();
        server.Send(kit::DataFrame(kit::Record(1, 1.0f)));
        QTRY_COMPARE(w->ListView1->topLevelItem(0)->text(3), QString("22050"));

        Load(*w, WriteSet("second.xml", Sound("C", "a.wav")));
        QCOMPARE(w->bStartStop->text(), QString("Start"));
        QVERIFY(w->bStartStop->isEnabled());
        QVERIFY(!w->DXSound1.Primary().Playing());
        QCOMPARE(w->ListView1->topLevelItemCount(), 1);
        QCOMPARE(w->ListView1->topLevelItem(0)->text(0), QString("C"));
        QCOMPARE(w->ListView1->topLevelItem(0)->text(3), QString("0"));
        QCOMPARE(w->btnConnect->text(), QString("Trennen"));
    }

    void keyboardComesBackAfterTheOpenDialog()
    {
        auto w = NewWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        const fs::path set = WriteSet("focus.xml", Sound("Motor", "a.wav"));
        bool completionShown = false;
        TModalAnswerer answer({[&](QWidget* Modal) {
            QLineEdit* name = FocusedNameField(Modal);
            QVERIFY(name);
            // As a user would: type the path, and press Enter while the completion list shows
            // (where the keyboard then goes).
            QTest::keyClicks(name, QString::fromStdString(set.string()));
            completionShown = QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 20000);
            QWidget* popup = QApplication::activePopupWidget();
            QTest::keyClick(popup ? popup : name, Qt::Key_Return);
        }});
        w->BtnLoad->click();
        QVERIFY(completionShown);
        QCOMPARE(w->ListView1->topLevelItemCount(), 1);
        QVERIFY(!QApplication::activePopupWidget());
        QTRY_COMPARE(QApplication::focusWidget(), w->BtnLoad);
        // Tab walks the window's order: the list, the connect button, the server field.
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w->edServer);

        // Cancelled with Escape, the same.
        TModalAnswerer cancel({[](QWidget* Modal) { QTest::keyClick(Modal, Qt::Key_Escape); }});
        w->BtnLoad->click();
        QTRY_COMPARE(QApplication::focusWidget(), w->BtnLoad);
    }

    void enterPressesTheFocusedButtonAndConnectsFromTheFields()
    {
        auto w = NewWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        // Before a load the connect button is disabled: Enter in the fields does nothing.
        QTest::keyClick(w->edServer, Qt::Key_Return);
        QCOMPARE(w->btnConnect->text(), QString("Verbinden"));

        for (const Qt::KeyboardModifiers pad : {Qt::NoModifier, Qt::KeypadModifier}) {
            const Qt::Key enter = pad == Qt::KeypadModifier ? Qt::Key_Enter : Qt::Key_Return;
            bool dialogShown = false;
            TModalAnswerer cancel({[&](QWidget* Modal) {
                dialogShown = qobject_cast<QFileDialog*>(Modal) != nullptr;
                static_cast<QDialog*>(Modal)->reject();
            }});
            QTest::keyClick(w->BtnLoad, enter, pad);
            QVERIFY(dialogShown);
        }
        Load(*w, WriteSet("enter.xml", Sound("A", "a.wav")));

        struct TCase {
            const char* What;
            std::function<QWidget*()> Target;
            Qt::Key Key;
            Qt::KeyboardModifiers Modifiers;
        };
        const TCase cases[] = {
            {"Return on the connect button", [&] { return w->btnConnect; }, Qt::Key_Return, Qt::NoModifier},
            {"keypad Enter on the connect button", [&] { return w->btnConnect; }, Qt::Key_Enter, Qt::KeypadModifier},
            {"Return in the server field", [&] { return w->edServer; }, Qt::Key_Return, Qt::NoModifier},
            {"keypad Enter in the port field", [&] { return w->cbPort; }, Qt::Key_Enter, Qt::KeypadModifier},
        };
        TModalAnswerer unexpected;
        for (const TCase& c : cases) {
            TTestServer server;
            w->cbPort->setEditText(server.Port());
            QWidget* target = c.Target();
            target->setFocus();
            QTest::keyClick(target, c.Key, c.Modifiers);
            QTRY_VERIFY2(w->btnConnect->text() == "Trennen", c.What);
            QTRY_VERIFY(server.Received.size() >= 27);
            server.Send(kit::DataFrame(kit::Record(1, 1.0f)));
            QTRY_VERIFY(w->bStartStop->isEnabled());

            // The start button, then the same key again where it was: stopped, disconnected.
            QTest::keyClick(w->bStartStop, c.Key, c.Modifiers);
            QVERIFY2(w->DXSound1.Primary().Playing(), c.What);
            QTest::keyClick(w->bStartStop, c.Key, c.Modifiers);
            QVERIFY2(!w->DXSound1.Primary().Playing(), c.What);
            QTest::keyClick(target, c.Key, c.Modifiers);
            QVERIFY2(w->btnConnect->text() == "Verbinden", c.What);
            const QStringList texts(unexpected.Texts.begin(), unexpected.Texts.end());
            QVERIFY2(texts.isEmpty(), qPrintable(QString(c.What) + ": " + texts.join('\n')));
        }
        // Enter in the port field leaves its list as it was.
        QCOMPARE(w->cbPort->count(), 1);
    }

    void startAppliesTheValuesBeforeAnythingIsHeard()
    {
        auto w = NewWindow();
        // The window's device renders offline here, so the first block after Start can be looked at.
        w->DXSound1.Finalize();
        w->DXSound1.Initialize(TDirectSound::CreateOffline(48000));
        TDirectSound& device = *w->DXSound1.DSound();
        w->Datasets().Add(TDataset{0.0f, "Pegel", 7, -1});
        Load(*w, WriteSet("burst.xml", Sound("A", "a.wav",
                                             "<volume value=\"pegel\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/></volume>")));
        TTestServer server;
        Connect(*w, server);
        // 0.25 gives -22.5 dB; neither the stream's own full level nor the -30 dB of a value of 0.
        server.Send(kit::DataFrame(kit::Record(7, 0.25f)));
        QTRY_VERIFY(w->bStartStop->isEnabled());
        std::vector<float> block(2 * 256);
        device.Render(block.data(), 256);
        QCOMPARE(kit::Peak(block), 0.0);

        w->bStartStop->click();
        device.Render(block.data(), 256);
        const double level = 3000.0 / 32768.0 * std::pow(10.0, -22.5 / 20.0);
        QVERIFY2(kit::Peak(block) <= level * 1.001, qPrintable(QString::number(kit::Peak(block))));
        QVERIFY(std::abs(block[2 * 255] - level) < level * 0.001); // faded in by the block's end
        // The list shows the pass at once, too.
        QCOMPARE(w->ListView1->topLevelItem(0)->text(1), QString("-2250"));
    }

    // Through the window's own device on its audio thread, recorded: from the first frame heard
    // after Start, only what the values give, so no one-shot whose trigger is off, however the
    // audio thread's blocks fall against the click.
    void startOnTheDeviceSoundsNoOneShotWhoseTriggerIsOff()
    {
        const fs::path recording = FDir->Path() / "start.wav";
        qputenv("KORA_RECORD", QByteArray::fromStdString(recording.string()));
        auto w = NewWindow();
        qunsetenv("KORA_RECORD");
        QVERIFY(w->DXSound1.DSound()->OutputOpen());
        w->Datasets().Add(TDataset{0.0f, "Pegel", 7, -1});
        w->Datasets().Add(TDataset{0.0f, "Knopf", 8, -1});
        Load(*w, WriteSet("oneshot.xml",
                          Sound("Dauer", "a.wav",
                                "<volume value=\"pegel\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/></volume>") +
                              Sound("Klick", "b.wav",
                                    "<trigger value=\"knopf\" direction=\"UP\"><refpoint x=\"0\" y=\"0\"/>"
                                    "<refpoint x=\"1\" y=\"1\"/></trigger>")));
        TTestServer server;
        Connect(*w, server);
        server.Send(kit::DataFrame(kit::Record(7, 0.25f) + kit::Record(8, 0.0f)));
        QTRY_VERIFY(w->bStartStop->isEnabled());
        w->bStartStop->click();
        QTest::qWait(300);
        w.reset(); // ends the recording

        SF_INFO info{};
        SNDFILE* f = sf_open(recording.c_str(), SFM_READ, &info);
        QVERIFY2(f, sf_strerror(nullptr));
        std::vector<float> mix(std::size_t(info.frames) * std::size_t(info.channels));
        sf_readf_float(f, mix.data(), info.frames);
        sf_close(f);
        const double level = 3000.0 / 32768.0 * std::pow(10.0, -22.5 / 20.0);
        QVERIFY2(kit::Peak(mix) > level * 0.9, qPrintable(QString::number(kit::Peak(mix))));
        QVERIFY2(kit::Peak(mix) <= level * 1.001, qPrintable(QString::number(kit::Peak(mix))));
    }

    void withoutAnOutputTheSetLoadsAndStartSaysWhy()
    {
        qputenv("SDL_AUDIODRIVER", "no-such-driver");
        TModalAnswerer answer;
        auto w = NewWindow();
        Load(*w, WriteSet("nodevice.xml", Sound("A", "a.wav")));
        QCOMPARE(w->ListView1->topLevelItemCount(), 1);
        TTestServer server;
        Connect(*w, server);
        server.Send(kit::DataFrame(kit::Record(1, 1.0f)));
        QTRY_VERIFY(w->bStartStop->isEnabled());
        QVERIFY(answer.Texts.empty());

        // Every Start tries again, and says why once.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            w->bStartStop->click();
            QCOMPARE(answer.Texts.size(), std::size_t(attempt));
            const QString text = answer.Texts.back();
            for (const char* part : {"Die Audioausgabe lässt sich nicht öffnen.", "no-such-driver", "SDL_AUDIODRIVER",
                                     "KORA_AUDIO_DEVICE"})
                QVERIFY2(text.contains(QString::fromUtf8(part)), qPrintable(text));
            QCOMPARE(w->bStartStop->text(), QString("Start"));
            QVERIFY(!w->DXSound1.Primary().Playing());
        }

        // A device that opens: the next Start plays.
        qputenv("SDL_AUDIODRIVER", "dummy");
        w->bStartStop->click();
        QCOMPARE(answer.Texts.size(), std::size_t(2));
        QCOMPARE(w->bStartStop->text(), QString("Stop"));
        QVERIFY(w->DXSound1.Primary().Playing());
        QVERIFY(w->Sounds()->Get(0).FStream->Playing());

        // Closing without an output says nothing either.
        auto silent = std::move(w);
        silent->close();
        silent.reset();
        qputenv("SDL_AUDIODRIVER", "no-such-driver");
        auto none = NewWindow();
        none->close();
        qputenv("SDL_AUDIODRIVER", "dummy");
        QCOMPARE(answer.Texts.size(), std::size_t(2));
    }

    void signalsCloseTheWindowAndFinishTheRecording()
    {
        for (const int signal : {SIGTERM, SIGINT}) {
            kit::TTempDir dir;
            const std::string record = dir.File("mix.wav");
            QProcess window;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("QT_QPA_PLATFORM", "offscreen");
            env.insert("SDL_AUDIODRIVER", "dummy");
            env.insert("KORA_RECORD", QString::fromStdString(record));
            window.setProcessEnvironment(env);
            window.start(KORA_WINDOW_PROGRAM, {});
            QVERIFY(window.waitForStarted());
            // The recording exists once the window's audio runs, and the signals are handled by then.
            QTRY_VERIFY_WITH_TIMEOUT(fs::exists(record) && fs::file_size(record) > 44, 20000);
            ::kill(pid_t(window.processId()), signal);
            QVERIFY(window.waitForFinished(20000));
            QCOMPARE(window.exitStatus(), QProcess::NormalExit);
            QCOMPARE(window.exitCode(), 0);
            // Finished: the RIFF header holds the file's length.
            std::ifstream file(record, std::ios::binary);
            unsigned char header[8] = {};
            file.read(reinterpret_cast<char*>(header), 8);
            const std::uint32_t riffSize = header[4] | header[5] << 8 | header[6] << 16 | std::uint32_t(header[7]) << 24;
            QCOMPARE(std::uintmax_t(riffSize) + 8, fs::file_size(record));
        }
    }

    void messageBoxesBelongToTheWindowInFront()
    {
        auto w = NewWindow();
        QWidget* parent = nullptr;
        QMessageBox* seen = nullptr;
        int width = 0;
        Qt::WindowFlags flags;
        TModalAnswerer answer({[&](QWidget* Dialog) {
            // A message while the open dialog shows belongs to the dialog, so it comes up in front.
            TModalAnswerer box({[&](QWidget* Modal) {
                seen = qobject_cast<QMessageBox*>(Modal);
                parent = Modal->parentWidget();
                width = Modal->width();
                flags = Modal->windowFlags();
                TModalAnswerer::Ok(Modal);
            }});
            w->ShowMessage("Verbindung konnte nicht hergestellt werden.");
            static_cast<QDialog*>(Dialog)->reject();
        }});
        w->BtnLoad->click();
        QVERIFY(seen);
        QCOMPARE(parent, static_cast<QWidget*>(w->dlgLoadSet));
        // Wide enough for its caption beside the frame's buttons, and nothing to minimise or maximise.
        QFont caption = w->font();
        caption.setBold(true);
        QVERIFY(width > QFontMetrics(caption).horizontalAdvance("Kora-Klangerzeuger") + 100);
        QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    }

    // While a set loads the window keeps painting: with something to repaint every 20 ms, it
    // paints at least ten times a second of the load. Counted over the whole load, not as the
    // longest gap, which a machine busy with other work can stretch now and then whatever the
    // program does. A load past a second shows its progress.
    void windowPaintsWhileASetLoads()
    {
        auto w = NewWindow();
        const fs::path set = WriteSlowSet();
        QElapsedTimer clock;
        clock.start();
        TPaintLog paints(w.get(), clock);
        QTimer repaint;
        connect(&repaint, &QTimer::timeout, w.get(), [&] { w->update(); });
        repaint.start(20);
        qint64 loadStart = -1;
        QString progressTitle; // the progress dialog's, once it shows
        // The load starts once the open dialog has taken the path.
        connect(w->dlgLoadSet, &QFileDialog::accepted, w.get(), [&] { loadStart = clock.elapsed(); });
        LoadWatched(*w, set, [&](QWidget* Modal) {
            if (qobject_cast<QProgressDialog*>(Modal))
                progressTitle = Modal->windowTitle();
        });
        const qint64 loadEnd = clock.elapsed();
        repaint.stop();
        QCOMPARE(w->ListView1->topLevelItemCount(), SlowSetSounds);
        QVERIFY(loadStart >= 0);
        qint64 last = loadStart, widest = 0, widestAt = 0, painted = 0;
        for (qint64 t : paints.Times)
            if (t >= loadStart && t <= loadEnd) {
                ++painted;
                if (t - last > widest) {
                    widest = t - last;
                    widestAt = last - loadStart;
                }
                last = t;
            }
        if (loadEnd - last > widest) {
            widest = loadEnd - last;
            widestAt = last - loadStart;
        }
        qInfo("the load took %lld ms with %lld paints; the longest time without a paint was %lld ms, from %lld ms on",
              loadEnd - loadStart, painted, widest, widestAt);
        QVERIFY2(painted * 100 >= loadEnd - loadStart,
                 qPrintable(QString::number(painted) + " paints in " + QString::number(loadEnd - loadStart) + " ms"));
        if (loadEnd - loadStart > 1000)
            QCOMPARE(progressTitle, QString("Soundset laden"));
    }

    // Cancel in the progress dialog keeps the sounds read so far, as a faulty set does, says
    // nothing, and lets the window connect; closing the window during a load ends the load and
    // closes the window.
    void cancellingOrClosingALoadKeepsWhatWasRead()
    {
        const fs::path set = WriteSlowSet();
        {
            auto w = NewWindow();
            std::vector<QString> texts;
            LoadWatched(*w, set, [&](QWidget* Modal) {
                auto* progress = qobject_cast<QProgressDialog*>(Modal);
                QVERIFY(progress);
                QTest::mouseClick(progress->findChild<QPushButton*>(), Qt::LeftButton);
            });
            const int rows = w->ListView1->topLevelItemCount();
            QVERIFY(rows < SlowSetSounds);
            QCOMPARE(w->Sounds()->Count(), rows);
            QVERIFY(w->btnConnect->isEnabled());
        }
        {
            auto w = NewWindow();
            QElapsedTimer closed;
            LoadWatched(*w, set, [&](QWidget*) {
                closed.start();
                w->close();
            });
            QVERIFY(closed.isValid());
            qInfo("closed %lld ms after the close button", closed.elapsed());
            QVERIFY(!w->isVisible());
            QVERIFY(!w->Sounds());
        }
    }

    void closingWhilePlayingStopsEverything()
    {
        auto w = NewWindow();
        Load(*w, WriteSet("close.xml", Sound("A", "a.wav")));
        TTestServer server;
        Connect(*w, server);
        server.Send(kit::DataFrame(kit::Record(1, 1.0f)));
        QTRY_VERIFY(w->bStartStop->isEnabled());
        w->bStartStop->click();
        TAudioFileStream* stream = w->Sounds()->Get(0).FStream.get();
        QVERIFY(stream->Playing());
        w->close();
        QVERIFY(!w->DXSound1.Primary().Playing());
        QVERIFY(!w->Sounds());
    }
};

QTEST_MAIN(TestMain)
#include "test_main.moc"
