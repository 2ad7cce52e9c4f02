#include "app/uMain.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTreeWidget>

#include "app/uAnsi.h"
#include "app/uInspector.h"
#include "os/uSystem.h"
#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "sound/uSound.h"
#include "sound/uSoundSetLoader.h"

const char* const TMain::Title = "Kora-Klangerzeuger";

namespace {

// The window's fixed client area and its left column.
constexpr int ClientWidth = 500;
constexpr int ClientHeight = 191;
constexpr int ListWidth = 352;
constexpr int Margin = 8;
constexpr int ColumnWidth = ClientWidth - ListWidth - 2 * Margin;

// Return and the keypad's Enter press a focused button, as Space does.
QPushButton* Button(QWidget* Parent, const char* Caption, bool Enabled)
{
    auto* b = new QPushButton(QString::fromUtf8(Caption), Parent);
    b->setEnabled(Enabled);
    b->setAutoDefault(true);
    return b;
}

// The window frame of the window and its boxes: a title and a close button, nothing to minimise
// or maximise.
constexpr Qt::WindowFlags DialogFrame =
    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// The German message for an output device that will not open: what was tried, the audio
// library's reason, and what the user can do.
std::string NoOutputMessage(const EAudioDeviceError& e)
{
    const std::string driver = e.Driver.empty() ? "keiner ließ sich starten" : "„" + e.Driver + "“";
    const std::string device = e.Device.empty() ? "das Standardgerät" : "„" + e.Device + "“";
    return "Die Audioausgabe lässt sich nicht öffnen.\n\n"
           "Treiber: " + driver + "\nGerät: " + device + "\nGrund: " + e.Reason + "\n\n"
           "Ist ein Audiogerät angeschlossen und frei, starten Sie erneut mit „Start“; das Soundset bleibt "
           "geladen. Einen anderen Treiber wählt die Umgebungsvariable SDL_AUDIODRIVER (pipewire, pulseaudio, "
           "alsa, jack; dummy für einen Rechner ohne Soundkarte), ein anderes Gerät KORA_AUDIO_DEVICE "
           "(die Namen nennt „kora-klang --list-devices“); beide gelten ab dem nächsten Programmstart.";
}

// Wide enough for the column's caption and each of the sample texts.
int ColumnWidthFor(QTreeWidget* List, int Column, std::initializer_list<const char*> Samples)
{
    const QFontMetrics metrics = List->fontMetrics();
    int width = List->header()->sectionSizeHint(Column);
    for (const char* text : Samples)
        width = std::max(width, metrics.horizontalAdvance(QString::fromLatin1(text)) + 2 * Margin);
    return width;
}

// The box for a set that did not load: the fixed message first, then the file, where in it and
// what, then how to learn more.
std::string LoadFaultText(const std::string& Message, const std::string& FileName, const ESoundSetError& Fault)
{
    std::string where = FileName;
    if (Fault.Line() > 0)
        where += ", Zeile " + std::to_string(Fault.Line());
    return Message + "\n\n" + where + ":\n" + Fault.German() + "\n\nGenaueres: kora-klang --check \"" + FileName + "\"";
}

} // namespace

TMain::TMain(TPriorityRaiser RaisePriority)
    : QWidget(nullptr, DialogFrame),
      FRaisePriority(RaisePriority ? std::move(RaisePriority) : TPriorityRaiser(RaiseThreadPriority))
{
    setWindowTitle(QString::fromUtf8(Title));
    setFixedSize(ClientWidth, ClientHeight);

    BtnLoad = Button(this, "Soundset laden", true);
    BtnLoad->setGeometry(Margin, Margin, ColumnWidth, 25);

    dlgLoadSet = new QFileDialog(this, QString::fromUtf8(Title));
    dlgLoadSet->setNameFilter("XML SoundSets (*.xml)");
    dlgLoadSet->setFileMode(QFileDialog::ExistingFile);
    dlgLoadSet->setAcceptMode(QFileDialog::AcceptOpen);
    dlgLoadSet->setOption(QFileDialog::ReadOnly, false);
    dlgLoadSet->setSizeGripEnabled(true);
    // Room for the file list's columns, whose German headings are long.
    dlgLoadSet->resize(760, 480);

    ListView1 = new QTreeWidget(this);
    ListView1->setGeometry(ClientWidth - ListWidth, 0, ListWidth, ClientHeight);
    ListView1->setRootIsDecorated(false);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setUniformRowHeights(true);
    ListView1->setHeaderLabels({"Name", "Volume", "Pan", "Frequency"});
    // Columns sized to their content once, not on every change of a number: the refresh pass
    // rewrites every row on every value message. The numbers fit whatever the streams hold.
    ListView1->header()->setStretchLastSection(false);
    ListView1->header()->setSectionResizeMode(QHeaderView::Interactive);
    for (int column = 1; column <= 3; ++column)
        ListView1->setColumnWidth(column, ColumnWidthFor(ListView1, column, {"-10000", "200000"}));

    GroupBox1 = new QGroupBox(QString::fromUtf8(" TCP-Verbindung "), this);
    GroupBox1->setGeometry(Margin, Margin + 25 + 6, ColumnWidth, ClientHeight - (Margin + 25 + 6) - Margin);

    const int inner = ColumnWidth - 2 * Margin;
    int y = 18;
    laServer = new QLabel("Server:", GroupBox1);
    laServer->setGeometry(Margin, y, inner, 14);
    y += 14;
    edServer = new QLineEdit("localhost", GroupBox1);
    edServer->setGeometry(Margin, y, inner, 21);
    y += 23;
    Label5 = new QLabel("Port:", GroupBox1);
    constexpr int PortLabelWidth = 34;
    Label5->setGeometry(Margin, y, PortLabelWidth, 21);
    cbPort = new QComboBox(GroupBox1);
    cbPort->setEditable(true);
    cbPort->setInsertPolicy(QComboBox::NoInsert);
    cbPort->addItem("1435");
    cbPort->setEditText("1435");
    cbPort->setGeometry(Margin + PortLabelWidth, y, inner - PortLabelWidth, 21);
    y += 25;
    btnConnect = Button(GroupBox1, "Verbinden", false);
    btnConnect->setGeometry(Margin, y, inner, 23);
    y += 25;
    bStartStop = Button(GroupBox1, "Start", false);
    bStartStop->setGeometry(Margin, y, inner, 23);

    setTabOrder(BtnLoad, ListView1);
    setTabOrder(ListView1, btnConnect);
    setTabOrder(btnConnect, edServer);
    setTabOrder(edServer, cbPort);
    setTabOrder(cbPort, bStartStop);

    connect(BtnLoad, &QPushButton::clicked, this, [this] { Guard([this] { BtnLoadClick(BtnLoad); }); });
    connect(btnConnect, &QPushButton::clicked, this, [this] { Guard([this] { btnConnectClick(btnConnect); }); });
    connect(bStartStop, &QPushButton::clicked, this, [this] { Guard([this] { bStartStopClick(bStartStop); }); });
    // Return in the server or port field connects (or disconnects), as the button would.
    const auto pressConnect = [this] {
        if (btnConnect->isEnabled())
            btnConnect->click();
    };
    connect(edServer, &QLineEdit::returnPressed, this, pressConnect);
    connect(cbPort->lineEdit(), &QLineEdit::returnPressed, this, pressConnect);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_I), this), &QShortcut::activated, this,
            [this] { Guard([this] { OpenInspector(); }); });
    connect(ListView1, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* Row) {
        Guard([this, Row] { OpenInspector(ListView1->indexOfTopLevelItem(Row)); });
    });
    CliLink.SetHost(this);
    // Errors from the connect and close handlers reach the default error display too.
    CliLink.CliSocket.OnHandlerError = [this](TWSocket&, const std::exception& e) { ShowMessage(e.what()); };
    DXSound1.Options = {soGlobalFocus};
    Guard([this] { DXSound1.Loaded(); });
    if (TDirectSound* device = DXSound1.DSound())
        device->OnRecordingFailed = [this](const std::string& Error) {
            ShowMessage("Die Aufnahme kann nicht weitergeschrieben werden; die Datei behält, was bis dahin "
                        "aufgenommen war.\n" + Error);
        };

    // Centred on the screen when it opens.
    const QRect screen = this->screen()->availableGeometry();
    move(screen.center() - rect().center());

    Guard([this] { FormCreate(this); });
}

TMain::~TMain() = default;

void TMain::FormCreate(QObject*)
{
    FDatasets = std::make_unique<TDatasets>();
    CliLink.SetDatasets(FDatasets.get());
    const std::string dir = ExecutableDir();
    LoadDefinitions(*FDatasets, dir + DefinitionsFileName);
    dlgLoadSet->setDirectory(QString::fromStdString(dir));
    if (!FRaisePriority())
        ShowMessage("Threadpriorisierung fehlgeschlagen. Stocken der Ausgabe möglich.");
}

bool TMain::AudioStarted()
{
    return DXSound1.Primary().Playing();
}

void TMain::StopAudio()
{
    // As a click on the start button would, whatever its enabled state.
    bStartStopClick(bStartStop);
}

void TMain::BtnLoadClick(QObject*)
{
    TDirectSoundBuffer& primary = DXSound1.Primary();
    primary.SetVolume(0);
    primary.SetFrequency(44100);
    primary.SetPan(0);
    primary.Format().nSamplesPerSec = 44100;
    primary.Format().wBitsPerSample = 16;

    const int answer = dlgLoadSet->exec();
    KeyboardBackAfterDialog();
    if (answer != QDialog::Accepted || dlgLoadSet->selectedFiles().isEmpty())
        return;
    const std::string fileName = dlgLoadSet->selectedFiles().first().toStdString();

    if (FSounds) {
        if (AudioStarted())
            StopAudio();
        if (FInspector)
            FInspector->ForgetSet();
        FSounds.reset();
        ListView1->clear();
    }
    FSetFile = fileName;
    FSounds = std::make_unique<TSounds>();
    // The waves are read on other threads; meanwhile the window paints, and a load that takes a
    // while shows how far it is, with a button to cancel it. Closing the window cancels it too
    // and closes once it has ended.
    constexpr int ShowAfterMs = 500;
    QProgressDialog progress(QString::fromUtf8("Soundset wird geladen …"), QString::fromUtf8("Abbrechen"), 0, 1, this,
                             DialogFrame);
    progress.setWindowTitle(QString::fromUtf8("Soundset laden"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setMinimumDuration(ShowAfterMs);
    QElapsedTimer loading;
    loading.start();
    TLoadProgress report;
    report.Report = [&](int Done, int Total, const std::string& Sound) {
        progress.setMaximum(std::max(Total, 1));
        progress.setValue(Done);
        progress.setLabelText(QString::fromUtf8("Soundset wird geladen: ") + AnsiToQString(Sound));
        if (!progress.isVisible() && loading.elapsed() >= ShowAfterMs)
            progress.show();
        // Until the dialog blocks the window, clicks on it wait: the set is not there yet.
        QCoreApplication::processEvents(progress.isVisible() ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
        return !progress.wasCanceled() && !FCloseWhenLoaded;
    };
    FLoading = true;
    try {
        LoadSoundSet(
            *FSounds, fileName, WaveBaseDir(),
            [&](const std::string& Message, const ESoundSetError& Fault) {
                ShowMessage(LoadFaultText(Message, fileName, Fault));
            },
            *FDatasets, DXSound1.DSound(), report);
    } catch (...) {
        FLoading = false;
        throw;
    }
    FLoading = false;
    progress.hide();

    ListSounds();
    btnConnect->setEnabled(true);
    if (FInspector)
        FInspector->SetLoaded();
    if (FCloseWhenLoaded)
        close();
}

void TMain::ListSounds()
{
    ListView1->clear();
    for (int i = 0; i < FSounds->Count(); ++i)
        new QTreeWidgetItem(ListView1, {AnsiToQString(FSounds->Get(i).FName), "0", "0", "0"});
    ListView1->resizeColumnToContents(0);
}

void TMain::btnConnectClick(QObject*)
{
    TWSocket& socket = CliLink.CliSocket;
    if (socket.State() != wsConnected && FInspector && FInspector->DrivePlaying()) {
        ShowMessage("Der Inspektor spielt gerade eine Fahrt ab; die Werte kommen immer nur aus einer Quelle. "
                    "Halten Sie die Fahrt an, bevor Sie sich mit dem Server verbinden.");
        return;
    }
    if (socket.State() == wsConnected) {
        try {
            socket.Close();
        } catch (...) {
            // A failing close still leaves the window disconnected.
        }
        btnConnect->setText("Verbinden");
        if (AudioStarted())
            StopAudio();
        return;
    }
    socket.SetPort(cbPort->currentText().toStdString());
    socket.SetAddr(edServer->text().toStdString());
    socket.SetProto("tcp");
    socket.Connect();
}

void TMain::CliSocketSessionClosed(QObject*, std::uint16_t)
{
    btnConnect->setText("Verbinden");
    DXSound1.Primary().Stop();
    bStartStop->setText("Start");
    bStartStop->setEnabled(false);
}

void TMain::bStartStopClick(QObject*)
{
    TDirectSoundBuffer& primary = DXSound1.Primary();
    if (primary.Playing()) {
        primary.Stop();
        if (FSounds)
            StopSounds(*FSounds);
        bStartStop->setText("Start");
    } else {
        // Each Start opens the output if it is not open yet; without one the set stays loaded.
        try {
            DXSound1.OpenOutput();
        } catch (const EAudioDeviceError& e) {
            ShowMessage(NoOutputMessage(e));
            return;
        }
        if (FSounds)
            StartAudio(primary, *FSounds, *FDatasets);
        else
            primary.Play(true);
        bStartStop->setText("Stop");
        ShowStreams();
    }
}

std::exception_ptr TMain::RunTimerTimer(QObject*)
{
    if (!AudioStarted() || !FSounds)
        return nullptr;
    if (FInspector && FInspector->TakeOverReloaded())
        ListSounds();
    if (std::exception_ptr error = RunValuePass(*FSounds, *FDatasets))
        return error;
    ShowStreams();
    return nullptr;
}

void TMain::ShowStreams()
{
    if (!FSounds)
        return;
    {
        // One repaint for the whole list instead of one per cell.
        const QSignalBlocker quiet(ListView1->model());
        for (int i = 0; i < FSounds->Count(); ++i) {
            const TAudioFileStream& stream = *FSounds->Get(i).FStream;
            QTreeWidgetItem* row = ListView1->topLevelItem(i);
            row->setText(1, QString::number(stream.Volume()));
            row->setText(2, QString::number(stream.Pan()));
            row->setText(3, QString::number(stream.Frequency()));
        }
    }
    ListView1->viewport()->update();
}

std::exception_ptr TMain::ValuesArrived()
{
    LinkEnableStart();
    return RunTimerTimer(this);
}

void TMain::OpenInspector(int Sound)
{
    if (!FInspector)
        FInspector = std::make_unique<TInspector>(*this);
    FInspector->Open(Sound);
}

void TMain::FormClose(QObject*)
{
    if (FInspector) {
        FInspector->ForgetSet();
        FInspector->close();
    }
    if (FSounds) {
        StopSounds(*FSounds);
        FSounds.reset();
    }
    DXSound1.Primary().Stop();
}

void TMain::closeEvent(QCloseEvent* Event)
{
    if (FLoading) {
        FCloseWhenLoaded = true;
        Event->ignore();
        return;
    }
    Guard([this] { FormClose(this); });
    Event->accept();
}

void TMain::ShowMessage(const std::string& Text)
{
    // The box belongs to the window in front (the open dialog while it shows, before the window
    // shows to none), so that it comes up active and Return dismisses it.
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent && isVisible())
        parent = this;
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(Title), MessageToQString(Text), QMessageBox::Ok, parent,
                    DialogFrame);
    // Wide enough for the whole caption beside the frame's buttons: a box sizes itself to its text.
    QFont caption = box.font();
    caption.setBold(true);
    constexpr int FrameButtons = 120;
    const int width = QFontMetrics(caption).horizontalAdvance(box.windowTitle()) * 5 / 4 + FrameButtons;
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    box.exec();
}

void TMain::KeyboardBackAfterDialog()
{
    // However the dialog was left (Enter in its name field while the completion list showed,
    // say), that list goes with it and the keyboard comes back to the window, on the button
    // that opened the dialog.
    for (QCompleter* completer : dlgLoadSet->findChildren<QCompleter*>())
        completer->popup()->hide();
    activateWindow();
    BtnLoad->setFocus(Qt::OtherFocusReason);
}

void TMain::Guard(const std::function<void()>& Handler)
{
    try {
        Handler();
    } catch (const std::exception& e) {
        ShowMessage(e.what());
    }
}

void TMain::LinkShowMessage(const std::string& Text)
{
    ShowMessage(Text);
}

void TMain::LinkDisconnect()
{
    btnConnectClick(btnConnect);
}

void TMain::LinkSessionConnected()
{
    btnConnect->setText("Trennen");
}

void TMain::LinkEnableStart()
{
    if (!bStartStop->isEnabled())
        bStartStop->setEnabled(true);
}

std::exception_ptr TMain::LinkRunTimerTimer()
{
    return RunTimerTimer(this);
}

void TMain::LinkSessionClosed(std::uint16_t Error)
{
    CliSocketSessionClosed(this, Error);
}
