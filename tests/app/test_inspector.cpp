// The inspector beside the real window on Qt's offscreen platform, with SDL's dummy audio driver
// and a real data server on a loopback port.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include "app/uCurveView.h"
#include "app/uGerman.h"
#include "app/uInspector.h"
#include "app/uMain.h"
#include "os/uSystem.h"
#include "sound/uDatasets.h"
#include "sound/uSound.h"
#include "tests/kit/Frames.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace fs = std::filesystem;

namespace {

// A data server that accepts one client and accepts its greeting.
class TTestServer : public QObject {
public:
    TTestServer()
    {
        QVERIFY(FServer.listen(QHostAddress::LocalHost));
        connect(&FServer, &QTcpServer::newConnection, this, [this] {
            Client = FServer.nextPendingConnection();
            connect(Client, &QTcpSocket::readyRead, this, [this] {
                Received += Client->readAll().size();
                if (!FGreeted && Received >= 27) {
                    FGreeted = true;
                    Client->write(QByteArray::fromStdString(kit::Frame(std::string{0, 2, 0})));
                }
            });
        });
    }
    QString Port() const { return QString::number(FServer.serverPort()); }
    void Send(std::uint8_t ID, float Value)
    {
        Client->write(QByteArray::fromStdString(kit::DataFrame(kit::Record(ID, Value))));
        Client->flush();
    }

    QTcpSocket* Client = nullptr;
    qint64 Received = 0;

private:
    QTcpServer FServer;
    bool FGreeted = false;
};

// The messages the inspector lists, one string.
QString Messages(TInspector& In)
{
    QStringList lines;
    for (int i = 0; i < In.lbMessages->count(); ++i)
        lines << In.lbMessages->item(i)->text();
    return lines.join('\n');
}

// One trace line per sound, as kora-klang --trace prints them after update pass Pass.
std::string TraceLines(int Pass, const TSounds& Sounds)
{
    std::string lines;
    for (int i = 0; i < Sounds.Count(); ++i) {
        const TAudioFileStream& s = *Sounds.Get(i).FStream;
        lines += std::to_string(Pass) + "\t" + Sounds.Get(i).FName + "\t" + std::to_string(s.Volume()) + "\t" +
                 std::to_string(s.Pan()) + "\t" + std::to_string(s.Frequency()) + "\t" + (s.Playing() ? "1" : "0") +
                 "\n";
    }
    return lines;
}

} // namespace

class TestInspector : public QObject {
    Q_OBJECT

    std::unique_ptr<kit::TTempDir> FDir;

    fs::path WriteSet(const std::string& Name, const std::string& Sounds)
    {
        const fs::path p = FDir->Path() / Name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << "<set name=\"" << Name << "\">" << Sounds << "</set>";
        return p;
    }
    std::string Sound(const std::string& Name, const std::string& Body = "", const std::string& Attributes = "")
    {
        return "<sound name=\"" + Name + "\"" + Attributes + "><file name=\"" + FDir->Name() + "\\a.wav\"/>" + Body +
               "</sound>";
    }
    // A volume that follows Drehzahl from 0 at 0 to 1 at 1.
    static std::string Volume(const char* Top = "1")
    {
        return std::string("<volume value=\"Drehzahl\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"") + Top +
               "\"/></volume>";
    }

    static std::unique_ptr<TMain> NewWindow()
    {
        auto w = std::make_unique<TMain>([] { return true; });
        w->dlgLoadSet->setOption(QFileDialog::DontUseNativeDialog);
        w->Datasets().Add(TDataset{0.0f, "Drehzahl", 7, -1});
        w->show();
        return w;
    }

    // The load button with Path chosen.
    static void Load(TMain& w, const fs::path& Path)
    {
        QTimer::singleShot(0, w.dlgLoadSet, [&] {
            w.dlgLoadSet->selectFile(QString::fromStdString(Path.string()));
            static_cast<QDialog*>(w.dlgLoadSet)->accept();
        });
        w.BtnLoad->click();
        QVERIFY(w.Sounds());
    }

    // Connected, values arrived and the audio started, as a user gets there.
    static void Start(TMain& w, TTestServer& Server, float Value)
    {
        w.cbPort->setEditText(Server.Port());
        w.btnConnect->click();
        QTRY_COMPARE(w.btnConnect->text(), QString("Trennen"));
        QTRY_VERIFY(Server.Received >= 27 + 9 + 8);
        Server.Send(7, Value);
        QTRY_VERIFY(w.bStartStop->isEnabled());
        w.bStartStop->click();
        QVERIFY(w.DXSound1.Primary().Playing());
    }

    static QString Volume(TMain& w, int Row) { return w.ListView1->topLevelItem(Row)->text(1); }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(SpeakGerman(*QCoreApplication::instance()));
        FDir = std::make_unique<kit::TTempDir>(ExecutableDir());
        kit::WriteWave(FDir->File("a.wav"), 22050, 1, kit::Constant(3000.0f / 32768.0f, 22050));
    }
    void cleanupTestCase() { FDir.reset(); }

    void opensByShortcutAndByDoubleClickBesideTheWindow()
    {
        auto w = NewWindow();
        // The second sound's typo loads without a word in the window; the inspector tells it.
        Load(*w, WriteSet("open.xml", Sound("Motor", Volume()) +
                                          Sound("Wind", "<volumen value=\"Drehzahl\"><refpoint x=\"0\" y=\"1\"/></volumen>")));
        QVERIFY(!w->Inspector());
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QTest::keyClick(w.get(), Qt::Key_I, Qt::ControlModifier);
        TInspector* in = w->Inspector();
        QVERIFY(in);
        QVERIFY(in->isVisible());
        QCOMPARE(in->windowTitle(), QString("Inspektor"));
        QCOMPARE(in->cbSound->currentText(), QString("Motor"));
        QVERIFY2(Messages(*in).contains("volumen"), qPrintable(Messages(*in)));

        // Closing it changes nothing; a double-click on a row opens it at that sound.
        in->close();
        QVERIFY(!in->isVisible());
        QCOMPARE(w->Sounds()->Count(), 2);
        QTreeWidgetItem* row = w->ListView1->topLevelItem(1);
        const QPoint at = w->ListView1->visualItemRect(row).center();
        // As a user's: the first click's press and release, then the second's press as a double-click.
        QTest::mouseClick(w->ListView1->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(w->ListView1->viewport(), Qt::LeftButton, {}, at);
        QTRY_VERIFY(in->isVisible());
        QCOMPARE(w->Inspector(), in);
        QCOMPARE(in->cbSound->currentText(), QString("Wind"));
        QCOMPARE(in->cbSound->currentIndex(), 1);

        // The main window is as it was.
        QCOMPARE(w->size(), QSize(500, 191));
        QCOMPARE(w->ListView1->topLevelItemCount(), 2);

        // Its size and place are kept for the next time.
        const QRect placed(40, 50, 900, 640);
        in->setGeometry(placed);
        in->close();
        w.reset();
        auto next = NewWindow();
        next->OpenInspector();
        QCOMPARE(next->Inspector()->geometry(), placed);
    }

    void showsTheSoundsCurvesAndTrees()
    {
        auto w = NewWindow();
        Load(*w, WriteSet("show.xml", Sound("Motor", "<volume operator=\"MULTIPLY\">"
                                                     "<dependency value=\"Drehzahl\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/></dependency>"
                                                     "<dependency value=\"Drehzahl\"><refpoint x=\"0\" y=\"0.5\"/></dependency>"
                                                     "</volume>")));
        TTestServer server;
        Start(*w, server, 0.5f);
        w->OpenInspector(0);
        TInspector* in = w->Inspector();
        in->Refresh();
        // Volume: the product, then its two curves, each with what it gives now.
        QTreeWidgetItem* volume = in->tvExpressions->topLevelItem(0);
        QCOMPARE(volume->text(0), QString::fromUtf8("Lautstärke"));
        QTreeWidgetItem* product = volume->child(0);
        QCOMPARE(product->text(0), QString("MULTIPLY"));
        QCOMPARE(product->text(1), QString("0.25"));
        QCOMPARE(product->childCount(), 2);
        QCOMPARE(product->child(0)->text(1), QString("0.5"));
        QCOMPARE(product->child(1)->text(1), QString("0.5"));
        QCOMPARE(in->CurveView->CurveCount(), 2);
        QCOMPARE(in->CurveView->LivePoint(0), QPointF(0.5, 0.5));
        QVERIFY2(in->laSettings->text().contains("-22.50 dB"), qPrintable(in->laSettings->text()));

        // The values: Drehzahl with its ID and value.
        const int row = w->Datasets().FindByName("Drehzahl").Index;
        QCOMPARE(in->lvValues->topLevelItem(row)->text(1), QString("7"));
        QCOMPARE(in->lvValues->topLevelItem(row)->text(2), QString("0.5"));
    }

    // A filter's cutoff and a send's level are expressions like the others, shown under their
    // names; a send at full level has none.
    void showsFiltersAndSends()
    {
        auto w = NewWindow();
        const std::string curve = "<refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/>";
        Load(*w, WriteSet("sends.xml", Sound("Motor", "<lowpass value=\"Drehzahl\">" + curve + "</lowpass>"
                                                      "<send to=\"front\"></send><send to=\"rear\" value=\"Drehzahl\">" +
                                                          curve + "</send>")));
        TTestServer server;
        Start(*w, server, 0.5f);
        w->OpenInspector(0);
        TInspector* in = w->Inspector();
        in->Refresh();
        QStringList names;
        for (int i = 0; i < in->tvExpressions->topLevelItemCount(); ++i)
            names << in->tvExpressions->topLevelItem(i)->text(0);
        QCOMPARE(names, QStringList({"Tiefpass", "Ausspielweg rear"}));
        QCOMPARE(in->tvExpressions->topLevelItem(1)->child(0)->text(1), QString("0.5"));
    }

    void aHeldValueMovesTheSoundAndTheServersDoNotUntilReleased()
    {
        auto w = NewWindow();
        Load(*w, WriteSet("hold.xml", Sound("Motor", Volume())));
        TTestServer server;
        Start(*w, server, 0.25f);
        server.Send(7, 0.5f);
        QTRY_COMPARE(Volume(*w, 0), QString("-1500"));

        w->OpenInspector(0);
        TInspector* in = w->Inspector();
        in->Refresh();
        const int index = w->Datasets().FindByName("Drehzahl").Index;
        QTreeWidgetItem* row = in->lvValues->topLevelItem(index);
        in->lvValues->setCurrentItem(row);
        // The slider covers the curves' range, 0 .. 1: its middle is where the value stands.
        QCOMPARE(in->sbHold->value(), in->sbHold->maximum() / 2);

        // Typed in: held at once, and the sound answers in the main window's list at once.
        in->edHold->setValue(1.0);
        QVERIFY(w->Datasets().Held(index));
        QCOMPARE(Volume(*w, 0), QString("0"));
        QCOMPARE(row->checkState(0), Qt::Checked);

        // The server's values are shown but not used.
        server.Send(7, 0.25f);
        QTRY_COMPARE(w->Datasets().ServerValue(index), 0.25f);
        in->Refresh();
        QCOMPARE(row->text(3), QString("0.25"));
        QCOMPARE(row->text(2), QString("1"));
        QCOMPARE(Volume(*w, 0), QString("0"));

        // Dragged: the slider's quarter is a quarter of the range.
        in->sbHold->setValue(in->sbHold->maximum() / 4);
        QCOMPARE(Volume(*w, 0), QString("-2250"));

        // Released: the server's latest, at once.
        in->btnRelease->click();
        QVERIFY(!w->Datasets().Held(index));
        QCOMPARE(Volume(*w, 0), QString("-2250"));
        server.Send(7, 1.0f);
        QTRY_COMPARE(Volume(*w, 0), QString("0"));
        in->Refresh();
        QCOMPARE(row->checkState(0), Qt::Unchecked);

        // Holding by the check box holds the value where it stands.
        row->setCheckState(0, Qt::Checked);
        QVERIFY(w->Datasets().Held(index));
        server.Send(7, 0.0f);
        QTRY_COMPARE(w->Datasets().ServerValue(index), 0.0f);
        QCOMPARE(Volume(*w, 0), QString("0"));
    }

    void aDrivePlayedGivesTheTraceOfTheReplay()
    {
        const fs::path set = WriteSet(
            "drive.xml", Sound("Motor", Volume() + "<pan value=\"Last\"><refpoint x=\"0\" y=\"-1\"/><refpoint x=\"1\" y=\"1\"/></pan>",
                               " looped=\"True\"") +
                             Sound("Blinker", "<trigger value=\"Blinker\" direction=\"UP\"><refpoint x=\"0\" y=\"0\"/>"
                                              "<refpoint x=\"1\" y=\"1\"/></trigger>",
                                   " looped=\"True\""));
        const std::string definitions = FDir->File("Definitionen.ini");
        std::ofstream(definitions) << "[Definitionen]\nDrehzahl=7\nLast=8\nBlinker=9\n";
        const std::string drive = FDir->File("drive.csv");
        std::ofstream(drive) << "seconds,id,name,value\n"
                                "0,7,Drehzahl,0.25\n0,8,Last,0.5\n"
                                "0.05,9,Blinker,1\n"
                                "0.1,99,Fremd,3\n" // asked for by nobody: no message, no pass
                                "0.15,7,Drehzahl,0.75\n0.15,9,Blinker,0\n"
                                "0.2,8,Last,1\n"
                                "0.25,9,Blinker,1\n0.25,7,Drehzahl,1\n";

        QProcess klang;
        klang.start(KORA_KLANG_PROGRAM, {"--replay", QString::fromStdString(drive), "--trace", "--definitions",
                                         QString::fromStdString(definitions), "--base",
                                         QString::fromStdString(ExecutableDir()), QString::fromStdString(set.string())});
        QVERIFY(klang.waitForFinished(60000));
        QCOMPARE(klang.exitCode(), 0);
        const std::string expected = klang.readAllStandardOutput().toStdString();
        QVERIFY(!expected.empty());

        auto w = NewWindow();
        w->Datasets().Add(TDataset{0.0f, "Last", 8, -1});
        w->Datasets().Add(TDataset{0.0f, "Blinker", 9, -1});
        Load(*w, set);
        w->OpenInspector(0);
        TInspector* in = w->Inspector();
        std::string trace;
        int passes = 0;
        in->AfterDrivePass = [&] { trace += TraceLines(++passes, *w->Sounds()); };
        in->OpenDrive(drive);
        in->PlayDrive();
        QVERIFY(in->DrivePlaying());
        QTRY_VERIFY(!in->DrivePlaying());
        QCOMPARE(trace, expected);

        // While it plays, no connection; while connected, it does not play.
        in->PlayDrive();
        std::vector<QString> said;
        QTimer boxes;
        connect(&boxes, &QTimer::timeout, this, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                said.push_back(box->text());
                box->accept();
            }
        });
        boxes.start(5);
        w->btnConnect->click();
        QCOMPARE(said.size(), std::size_t(1));
        QVERIFY2(said[0].contains("Fahrt"), qPrintable(said[0]));
        QCOMPARE(w->btnConnect->text(), QString("Verbinden"));
        in->PauseDrive();
        TTestServer server;
        w->cbPort->setEditText(server.Port());
        w->btnConnect->click();
        QTRY_COMPARE(w->btnConnect->text(), QString("Trennen"));
        in->PlayDrive();
        QVERIFY(!in->DrivePlaying());
        QVERIFY2(Messages(*in).contains("Quelle"), qPrintable(Messages(*in)));
        const float before = w->Datasets().FindValueByID(7);
        in->SeekDrive(0.0);
        QCOMPARE(w->Datasets().FindValueByID(7), before);
    }

    void theDrivesPositionSetsTheValuesOfThatMoment()
    {
        auto w = NewWindow();
        Load(*w, WriteSet("seek.xml", Sound("Motor", Volume(), " looped=\"True\"")));
        const std::string drive = FDir->File("seek.csv");
        std::ofstream(drive) << "seconds,id,name,value\n0,7,D,0.1\n1,7,D,0.5\n2,7,D,1\n";
        w->OpenInspector(0);
        TInspector* in = w->Inspector();
        in->OpenDrive(drive);
        const struct {
            double Seconds;
            const char* Volume;
        } cases[] = {{1.5, "-1500"}, {0.0, "-2700"}, {2.0, "0"}, {0.99, "-2700"}};
        for (const auto& c : cases) {
            in->SeekDrive(c.Seconds);
            QCOMPARE(Volume(*w, 0), QString(c.Volume));
        }
        QVERIFY(!in->DrivePlaying());

        // A file that is no drive is told, and the drive loaded stays.
        const std::string bad = FDir->File("bad.csv");
        std::ofstream(bad) << "seconds,id,name,value\n0,300,D,1\n";
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, in->OpenDrive(bad));
        in->SeekDrive(2.0);
        QCOMPARE(Volume(*w, 0), QString("0"));
    }

    void theReloadBoxTakesASavedEdit()
    {
        auto w = NewWindow();
        const fs::path set = WriteSet("reload.xml", Sound("Motor", Volume()));
        Load(*w, set);
        TTestServer server;
        Start(*w, server, 0.25f);
        // Every message sent has arrived once this one has.
        server.Send(7, 0.5f);
        QTRY_COMPARE(Volume(*w, 0), QString("-1500"));
        w->OpenInspector(0);
        TInspector* in = w->Inspector();
        in->cbReload->setChecked(true);

        // Saved with another curve and a second sound: read again, and taken over at the next
        // value message.
        WriteSet("reload.xml", Sound("Motor", Volume("0.5")) + Sound("Neu", Volume()));
        QTRY_VERIFY2(Messages(*in).contains("again: 2 sounds, taking over at the next value message"),
                     qPrintable(Messages(*in)));
        QCOMPARE(w->ListView1->topLevelItemCount(), 1);
        server.Send(7, 1.0f);
        QTRY_COMPARE(w->ListView1->topLevelItemCount(), 2);
        QCOMPARE(w->ListView1->topLevelItem(1)->text(0), QString("Neu"));
        QCOMPARE(Volume(*w, 0), QString("-1500"));
        QCOMPARE(Volume(*w, 1), QString("0"));
        QCOMPARE(in->cbSound->count(), 2);

        // A save that does not load is told in the inspector, and the set plays on.
        WriteSet("reload.xml", Sound("Motor", "<volume value=\"Drehzahl\"><refpoint x=\"0\" y=\"0,5\"/></volume>"));
        QTRY_VERIFY2(Messages(*in).contains("did not load; the set loaded before plays on"), qPrintable(Messages(*in)));
        server.Send(7, 0.5f);
        QTRY_COMPARE(Volume(*w, 1), QString("-1500"));
        QCOMPARE(w->ListView1->topLevelItemCount(), 2);
    }
};

QTEST_MAIN(TestInspector)
#include "test_inspector.moc"
