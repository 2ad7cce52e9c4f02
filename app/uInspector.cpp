/*
 * Shows the registry's values live, evaluates the expressions of one chosen sound, and lets the
 * user hold values by hand, replay a recorded drive and have the set read again when it changes.
 * One timer refreshes the display while the window is shown; a second applies the drive's steps
 * when they fall due. Held values and drive steps both go into the registry owned by TMain, which
 * is then made to act on them at once. The expression rows and the curve view point straight into
 * the loaded set's trees, so they have to be emptied before that set goes and filled again from
 * its successor.
 */
#include "app/uInspector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/uAnsi.h"
#include "app/uCurveView.h"
#include "app/uMain.h"
#include "audio/uSpeakerLayout.h"
#include "os/uSystem.h"
#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "sound/uDependency.h"
#include "sound/uSound.h"
#include "sound/uSoundSetChecker.h"
#include "sound/uSoundSetLoader.h"
#include "tools/uSetReload.h"

namespace {

constexpr int RefreshHz = 30;
constexpr int HistorySeconds = 20;
// 30 * 20 = 600 samples for each value, one taken per refresh.
constexpr std::size_t HistorySamples = RefreshHz * HistorySeconds;
// The drive's clock is looked at this often; a step is applied at the first look at or after its time.
constexpr int DriveTickMs = 5;
constexpr int HoldSliderSteps = 1000;
constexpr int MeterFloorDb = -60;

// In the order of the header labels; colName also carries the check box that holds a value.
enum TValueColumn { colName, colID, colValue, colServer, colSince, colHistory };

const char* const SettingsGeometry = "Inspektor/Geometrie";

// The history column: each value's last 20 s as a line, scaled to its own range.
class THistoryDelegate : public QStyledItemDelegate {
public:
    // Kept by reference, because ShowValues goes on resizing and filling the same vector.
    THistoryDelegate(const std::vector<TInspector::THistory>& History, QObject* Parent)
        : QStyledItemDelegate(Parent), FHistory(History)
    {
    }

    void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override
    {
        QStyledItemDelegate::paint(Painter, Option, Index);
        // The row number serves as history index, which holds because ShowValues adds the rows in
        // registry order. A row may be painted before it has a history, hence the test that
        // follows.
        const auto row = static_cast<std::size_t>(Index.row());
        if (row >= FHistory.size() || FHistory[row].Filled < 2)
            return;
        const TInspector::THistory& h = FHistory[row];
        const std::size_t n = h.Filled;
        // Next is the slot written next, so the oldest of n samples lies n slots before it. With
        // Next = 5 and n = 3, k = 0 reads slot 2 and k = 2 reads slot 4. Adding HistorySamples
        // first keeps the unsigned subtraction from wrapping.
        const auto sample = [&](std::size_t k) { return h.Samples[(h.Next + HistorySamples - n + k) % HistorySamples]; };
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (std::size_t k = 0; k < n; ++k)
            if (std::isfinite(sample(k))) {
                lo = std::min(lo, sample(k));
                hi = std::max(hi, sample(k));
            }
        // Still infinity and minus infinity when no sample was finite; there is nothing to draw
        // then.
        if (!(hi >= lo))
            return;
        const QRectF r = QRectF(Option.rect).adjusted(2, 3, -2, -3);
        const double range = hi > lo ? double(hi) - lo : 1.0;
        QPainterPath path;
        // False while no line is under way: a sample that is not finite leaves a gap, and the next
        // finite one starts a new stretch.
        bool open = false;
        for (std::size_t k = 0; k < n; ++k) {
            const float v = sample(k);
            if (!std::isfinite(v)) {
                open = false;
                continue;
            }
            // The newest sample at the right edge; the line fills in from the right.
            const double x = r.right() - r.width() * double(n - 1 - k) / double(HistorySamples - 1);
            // A value that never changed has no range to scale by and is drawn at mid-height.
            const double y = hi > lo ? r.bottom() - (double(v) - lo) / range * r.height() : r.center().y();
            if (open)
                path.lineTo(x, y);
            else
                path.moveTo(x, y);
            open = true;
        }
        // The view goes on using this painter for other cells, so pen and hints must be put back.
        Painter->save();
        Painter->setRenderHint(QPainter::Antialiasing);
        Painter->setPen(QPen(Option.palette.highlight().color(), 1.2));
        Painter->drawPath(path);
        Painter->restore();
    }

private:
    const std::vector<TInspector::THistory>& FHistory;
};

QString Number(double Value)
{
    return QString::number(Value, 'g', 7);
}

// A registry name as the definitions file spells it.
QString Spelled(const std::string& Name)
{
    // Read at the first call and kept, so a later change to the definitions file does not show
    // here. A name without an entry is shown as the registry has it.
    static const std::map<std::string, std::string> spellings =
        DefinedSpellings(ExecutableDir() + DefinitionsFileName);
    const auto spelling = spellings.find(Name);
    return AnsiToQString(spelling == spellings.end() ? Name : spelling->second);
}

// A node as the set's format names it.
QString NodeText(const TDependency& Node, TDatasets& Datasets)
{
    // opNone marks a leaf, which reads one value through a curve; an ID of -1 means that it reads
    // none.
    if (Node.FOperator == opNone) {
        if (Node.FID == -1)
            return QString::fromUtf8("Kurve (kein Wert)");
        for (std::int32_t i = 0; i < Datasets.Count(); ++i) {
            const TDataset d = Datasets.GetByIndex(i);
            if (d.ID == Node.FID)
                return QString::fromUtf8("Kurve über ") + Spelled(d.Name) + QString(" (ID %1)").arg(Node.FID);
        }
        // The ID is not in the registry, so there is no name to show.
        return QString("Kurve (ID %1)").arg(Node.FID);
    }
    const char* word = OperatorWord(Node.FOperator);
    return QString::fromLatin1(word && *word ? word : "?");
}

// Whether every value the tree reads is in the registry, so that evaluating it adds nothing there.
bool Resolvable(const TDependency& Node, const TDatasets& Datasets)
{
    // A leaf with ID -1 reads nothing and so cannot fail the test.
    if (Node.FOperator == opNone && Node.FID != -1) {
        bool found = false;
        for (std::int32_t i = 0; i < Datasets.Count() && !found; ++i)
            found = Datasets.GetByIndex(i).ID == Node.FID;
        if (!found)
            return false;
    }
    for (std::int32_t k = 0; k < Node.FChildren->Count(); ++k)
        if (!Resolvable(Node.FChildren->Get(k), Datasets))
            return false;
    return true;
}

// Walks the tree depth first and lists its leaf curves. Leaves without points are passed over,
// because TCurveView needs at least one point per curve. The pointers stored belong to the tree.
void CollectCurves(const TDependency& Node, const QString& Expression, std::vector<TCurveView::TCurve>& Curves,
                   TDatasets& Datasets)
{
    if (Node.FOperator == opNone && Node.FID != -1 && Node.FRefPoints->Count() > 0)
        Curves.push_back({Expression + " · " + NodeText(Node, Datasets), Node.FRefPoints.get(), Node.FID});
    for (std::int32_t k = 0; k < Node.FChildren->Count(); ++k)
        CollectCurves(Node.FChildren->Get(k), Expression, Curves, Datasets);
}

// Only ever widens Lo and Hi. The caller starts with infinity and minus infinity, so finding them
// unchanged tells it that no curve reads this ID.
void CoverRange(const TDependency& Node, std::int32_t ID, double& Lo, double& Hi)
{
    if (Node.FOperator == opNone && Node.FID == ID)
        for (std::int32_t i = 0; i < Node.FRefPoints->Count(); ++i) {
            const float x = Node.FRefPoints->GetPoint(i).X;
            if (std::isfinite(x)) {
                Lo = std::min(Lo, double(x));
                Hi = std::max(Hi, double(x));
            }
        }
    for (std::int32_t k = 0; k < Node.FChildren->Count(); ++k)
        CoverRange(Node.FChildren->Get(k), ID, Lo, Hi);
}

// A sound's expressions, with their German names.
struct TExpression {
    QString Name;
    // Borrowed from the sound, and not null in the list Expressions returns.
    const TDependency* Tree;
};

// Gathers the expressions a sound really has, the fixed ones first and then its sends, leaving out
// those that are absent.
std::vector<TExpression> Expressions(const TSound& Sound)
{
    std::vector<TExpression> all;
    const TExpression each[] = {{"Lautstärke", Sound.FVolumeDep.get()},  {"Pan", Sound.FPanDep.get()},
                                {"Frequenz", Sound.FFrequencyDep.get()}, {"Auslöser", Sound.FTriggerDep.get()},
                                {"Tiefpass", Sound.FLowPass.Dep.get()},  {"Hochpass", Sound.FHighPass.Dep.get()}};
    for (const TExpression& e : each)
        if (e.Tree)
            all.push_back(e);
    // A send without an expression plays at full level: nothing to show.
    for (const TSound::TSend& send : Sound.FSends)
        if (send.Dep)
            all.push_back({QString::fromUtf8("Ausspielweg ") + QString::fromStdString(audio::NameOfSendTarget(send.Target)),
                           send.Dep.get()});
    return all;
}

} // namespace

// Builds the widgets, connects them and ends with SetLoaded, so that a set already loaded appears
// without a further call. The refresh timer is set up here but starts in showEvent.
TInspector::TInspector(TMain& Main) : QWidget(nullptr, Qt::Window), FMain(Main)
{
    setWindowTitle(QString::fromUtf8("Inspektor"));
    FClock.start();

    // The values, and holding one.
    auto* values = new QGroupBox(QString::fromUtf8("Werte"));
    lvValues = new QTreeWidget;
    lvValues->setRootIsDecorated(false);
    lvValues->setUniformRowHeights(true);
    lvValues->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvValues->setHeaderLabels({QString::fromUtf8("Name"), "ID", QString::fromUtf8("Wert"), QString::fromUtf8("Server"),
                               QString::fromUtf8("Seit"), QString::fromUtf8("Letzte 20 s")});
    lvValues->setItemDelegateForColumn(colHistory, new THistoryDelegate(FHistory, lvValues));
    lvValues->header()->setStretchLastSection(true);
    lvValues->setColumnWidth(colName, 110);
    lvValues->setColumnWidth(colID, 32);
    lvValues->setColumnWidth(colValue, 76);
    lvValues->setColumnWidth(colServer, 64);
    lvValues->setColumnWidth(colSince, 52);
    lvValues->setToolTip(QString::fromUtf8("Ein Haken hält den Wert von Hand fest."));
    edHold = new QDoubleSpinBox;
    edHold->setDecimals(4);
    edHold->setRange(-1e9, 1e9);
    // Without this each keystroke would be held as a value: typing 120 would pass through 1 and
    // 12.
    edHold->setKeyboardTracking(false);
    sbHold = new QSlider(Qt::Horizontal);
    sbHold->setRange(0, HoldSliderSteps);
    btnRelease = new QPushButton(QString::fromUtf8("Freigeben"));
    auto* holdRow = new QHBoxLayout;
    holdRow->addWidget(new QLabel(QString::fromUtf8("Halten bei:")));
    holdRow->addWidget(edHold);
    holdRow->addWidget(sbHold, 1);
    holdRow->addWidget(btnRelease);
    auto* valuesLayout = new QVBoxLayout(values);
    valuesLayout->addWidget(lvValues, 1);
    valuesLayout->addLayout(holdRow);

    // The chosen sound.
    auto* sound = new QGroupBox(QString::fromUtf8("Klang"));
    cbSound = new QComboBox;
    laSettings = new QLabel;
    laSettings->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pbLevel = new QProgressBar;
    // The bar counts in tenths of a decibel, -600 to 0, so that it moves more finely than whole
    // decibels.
    pbLevel->setRange(MeterFloorDb * 10, 0);
    pbLevel->setValue(MeterFloorDb * 10);
    pbLevel->setFormat(QString::fromUtf8("Pegel: –"));
    tvExpressions = new QTreeWidget;
    tvExpressions->setHeaderLabels({QString::fromUtf8("Ausdruck"), QString::fromUtf8("Ergebnis")});
    tvExpressions->setColumnWidth(0, 220);
    CurveView = new TCurveView;
    auto* soundRow = new QHBoxLayout;
    soundRow->addWidget(new QLabel(QString::fromUtf8("Klang:")));
    soundRow->addWidget(cbSound, 1);
    auto* soundSplit = new QSplitter(Qt::Vertical);
    soundSplit->addWidget(tvExpressions);
    soundSplit->addWidget(CurveView);
    soundSplit->setSizes({150, 330});
    auto* soundLayout = new QVBoxLayout(sound);
    soundLayout->addLayout(soundRow);
    soundLayout->addWidget(laSettings);
    soundLayout->addWidget(pbLevel);
    soundLayout->addWidget(soundSplit, 1);

    // The drive, reading again, and what was said.
    auto* drive = new QGroupBox(QString::fromUtf8("Fahrt"));
    btnOpenDrive = new QPushButton(QString::fromUtf8("Fahrt öffnen …"));
    btnPlayDrive = new QPushButton(QString::fromUtf8("Abspielen"));
    btnPlayDrive->setEnabled(false);
    sbDrivePosition = new QSlider(Qt::Horizontal);
    sbDrivePosition->setEnabled(false);
    laDrive = new QLabel(QString::fromUtf8("keine Fahrt geladen"));
    auto* driveLayout = new QHBoxLayout(drive);
    driveLayout->addWidget(btnOpenDrive);
    driveLayout->addWidget(btnPlayDrive);
    driveLayout->addWidget(sbDrivePosition, 1);
    driveLayout->addWidget(laDrive);
    cbReload = new QCheckBox(QString::fromUtf8("Bei Änderung neu laden"));
    lbMessages = new QListWidget;
    lbMessages->setWordWrap(true);
    auto* messages = new QGroupBox(QString::fromUtf8("Meldungen"));
    auto* messagesLayout = new QVBoxLayout(messages);
    messagesLayout->addWidget(cbReload);
    messagesLayout->addWidget(lbMessages);

    auto* top = new QSplitter(Qt::Horizontal);
    top->addWidget(values);
    top->addWidget(sound);
    top->setStretchFactor(1, 1);
    top->setSizes({460, 620});
    auto* bottom = new QSplitter(Qt::Vertical);
    bottom->addWidget(top);
    bottom->addWidget(messages);
    bottom->setSizes({560, 130});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(bottom, 1);
    layout->addWidget(drive);
    resize(1100, 760);

    // Whole milliseconds: 1000 / 30 gives 33, so the 600 samples span about 19.8 s.
    FRefresh.setInterval(1000 / RefreshHz);
    connect(&FRefresh, &QTimer::timeout, this, [this] { Refresh(); });
    FDriveTimer.setTimerType(Qt::PreciseTimer);
    FDriveTimer.setInterval(DriveTickMs);
    connect(&FDriveTimer, &QTimer::timeout, this, [this] { DriveTick(); });

    connect(cbSound, &QComboBox::currentIndexChanged, this, [this](int Sound) { ChooseSound(Sound); });
    connect(lvValues, &QTreeWidget::currentItemChanged, this, [this] { ChooseValue(); });
    // Text changes in the other columns come through this signal too; only the name column has the
    // check box.
    connect(lvValues, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* Row, int Column) {
        if (Column == colName)
            HeldToggled(Row);
    });
    connect(edHold, &QDoubleSpinBox::valueChanged, this, [this](double Value) { HoldTyped(Value); });
    // The slider does not hold anything itself. It sets the number field, whose own signal does
    // the holding: with a range of 0 to 50, step 500 sets 25.
    connect(sbHold, &QSlider::valueChanged, this, [this](int Step) {
        const std::int32_t index = ChosenValue();
        if (index < 0)
            return;
        const auto [lo, hi] = CurveRange(FMain.Datasets().GetByIndex(index).ID);
        edHold->setValue(lo + (hi - lo) * Step / HoldSliderSteps);
    });
    connect(btnRelease, &QPushButton::clicked, this, [this] {
        if (const std::int32_t index = ChosenValue(); index >= 0)
            Release(index);
    });
    connect(btnOpenDrive, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, QString::fromUtf8("Fahrt öffnen"), QString(),
                                                          QString::fromUtf8("Fahrten (*.csv)"));
        if (path.isEmpty())
            return;
        // A file that cannot be loaded ends as a message here, since an exception must not travel
        // through Qt's event loop.
        try {
            OpenDrive(path.toStdString());
        } catch (const std::exception& e) {
            Say(e.what());
        }
    });
    connect(btnPlayDrive, &QPushButton::clicked, this, [this] { DrivePlaying() ? PauseDrive() : PlayDrive(); });
    // sliderMoved comes only from the user's dragging, so the slider following the playback does
    // not cause a seek.
    connect(sbDrivePosition, &QSlider::sliderMoved, this, [this](int Ms) { SeekDrive(Ms / 1000.0); });
    connect(cbReload, &QCheckBox::toggled, this, [this](bool On) { ReloadToggled(On); });

    SetLoaded();
}

// Takes the meter off the stream, so that the device does not go on measuring for a window that is
// gone.
TInspector::~TInspector()
{
    if (FMain.DXSound1.DSound())
        FMain.DXSound1.DSound()->Meter(nullptr);
}

// Brings the window up, with sound number Sound chosen if there is one; a number out of range,
// such as -1, leaves the choice as it is. The saved geometry is applied at the first opening only,
// so that later ones do not undo a move.
void TInspector::Open(int Sound)
{
    if (!FRestored) {
        FRestored = true;
        const QByteArray geometry = QSettings().value(SettingsGeometry).toByteArray();
        if (!geometry.isEmpty())
            restoreGeometry(geometry);
    }
    show();
    raise();
    activateWindow();
    if (Sound >= 0 && Sound < cbSound->count())
        cbSound->setCurrentIndex(Sound);
    // Fills the display now instead of leaving it stale until the first timer tick.
    Refresh();
}

void TInspector::showEvent(QShowEvent* Event)
{
    QWidget::showEvent(Event);
    FRefresh.start();
}

// Counterpart of showEvent: stops the refresh, and with it the sampling of the histories, and
// releases the meter. The geometry is saved here.
void TInspector::hideEvent(QHideEvent* Event)
{
    QWidget::hideEvent(Event);
    FRefresh.stop();
    if (FMain.DXSound1.DSound())
        FMain.DXSound1.DSound()->Meter(nullptr);
    QSettings().setValue(SettingsGeometry, saveGeometry());
}

void TInspector::Say(const std::string& Text)
{
    lbMessages->addItem(QString::fromUtf8(Text.c_str()));
    lbMessages->scrollToBottom();
}

// Fills the window from the set TMain now has, or empties the sound list if it has none.
void TInspector::SetLoaded()
{
    // Adding the first entry makes it current, which would call ChooseSound while the list is
    // still being filled.
    const QSignalBlocker quiet(cbSound);
    cbSound->clear();
    if (TSounds* sounds = FMain.Sounds())
        for (int i = 0; i < sounds->Count(); ++i)
            cbSound->addItem(AnsiToQString(sounds->Get(i).FName));
    // Makes ChooseSound rebuild even when the number is the same as before, since it now means a
    // sound of another set.
    FSound = -1;
    ChooseSound(cbSound->count() > 0 ? 0 : -1);
    ShowWarnings();
    // Starts watching the new set's file in place of the old one.
    if (cbReload->isChecked())
        ReloadToggled(true);
}

// Lets go of everything that refers into the set: the reloader, the node rows, the curves and the
// meter. To be called while the set still exists. The check box for reloading stays as it is, and
// SetLoaded goes by it.
void TInspector::ForgetSet()
{
    FReload.reset();
    FNodes.clear();
    tvExpressions->clear();
    CurveView->SetCurves({});
    FSound = -1;
    const QSignalBlocker quiet(cbSound);
    cbSound->clear();
    if (FMain.DXSound1.DSound())
        FMain.DXSound1.DSound()->Meter(nullptr);
}

// Exchanges the set for one that has been read again, if one is waiting; false means that nothing
// was changed.
bool TInspector::TakeOverReloaded()
{
    if (!FReload || !FReload->Pending())
        return false;
    // The trees shown belong to the set that goes.
    FNodes.clear();
    tvExpressions->clear();
    CurveView->SetCurves({});
    FReload->TakeOver();
    // The choice is kept by position, not by name. With sound 7 chosen and a new set of five
    // sounds, the last one, number 4, is chosen; an empty list counts as 0 here.
    const int chosen = std::max(0, cbSound->currentIndex());
    const QSignalBlocker quiet(cbSound);
    cbSound->clear();
    for (int i = 0; i < FMain.Sounds()->Count(); ++i)
        cbSound->addItem(AnsiToQString(FMain.Sounds()->Get(i).FName));
    FSound = -1;
    ChooseSound(cbSound->count() > 0 ? std::min(chosen, cbSound->count() - 1) : -1);
    ShowWarnings();
    return true;
}

void TInspector::ShowWarnings()
{
    TSounds* sounds = FMain.Sounds();
    if (!sounds || FMain.SetFile().empty())
        return;
    try {
        // The checker needs a sample rate even when there is no audio device.
        const auto warnings = CheckSoundSet(FMain.SetFile(), ExecutableDir() + DefinitionsFileName, *sounds,
                                            FMain.DXSound1.DSound() ? FMain.DXSound1.DSound()->SampleRate() : 48000);
        for (const TSoundSetWarning& w : warnings)
            Say(WarningLine(w));
    } catch (const std::exception& e) {
        Say(e.what());
    }
}

// Drops any watcher first, so calling it again with On set replaces the watcher by one for the
// current file. SetLoaded relies on that.
void TInspector::ReloadToggled(bool On)
{
    FReload.reset();
    if (!On || !FMain.Sounds() || FMain.SetFile().empty())
        return;
    // The function below runs long after this call, so it captures its own copy of the name.
    const std::string file = FMain.SetFile();
    FReload = std::make_unique<TSetReload>(
        file, *FMain.Sounds(),
        [this, file](TSounds& Reread) {
            // A fault handed to the callback is listed and makes the result Failed, but the
            // callback returns normally; an exception ends the reading at once.
            bool ok = true;
            try {
                LoadSoundSet(
                    Reread, file, WaveBaseDir(),
                    [&](const std::string& Message, const ESoundSetError& Fault) {
                        std::string where = file;
                        // A line number of 0 or less means that the fault has no line, and the
                        // file name stands alone; otherwise it reads like "file:12".
                        if (Fault.Line() > 0) {
                            where += ':';
                            where += std::to_string(Fault.Line());
                        }
                        Say(Message + " " + where + ": " + Fault.German());
                        ok = false;
                    },
                    FMain.Datasets(), FMain.DXSound1.DSound(), TLoadProgress{});
            } catch (const std::exception& e) {
                Say(e.what());
                return TSetReload::TLoaded::Failed;
            }
            // The check runs even after reported faults, and its warnings do not alter the result.
            try {
                for (const TSoundSetWarning& w :
                     CheckSoundSet(file, ExecutableDir() + DefinitionsFileName, Reread,
                                   FMain.DXSound1.DSound() ? FMain.DXSound1.DSound()->SampleRate() : 48000))
                    Say(WarningLine(w));
            } catch (const std::exception&) {
                // A file that cannot be read has been reported by the load.
            }
            return ok ? TSetReload::TLoaded::Loaded : TSetReload::TLoaded::Failed;
        },
        [this](const std::string& Text) { Say(Text); });
}

// The registry index of the current row, or -1 without one. Row and index agree because rows are
// only appended, in registry order.
std::int32_t TInspector::ChosenValue() const
{
    QTreeWidgetItem* row = lvValues->currentItem();
    return row ? lvValues->indexOfTopLevelItem(row) : -1;
}

// The ends of the hold slider: the smallest and largest x of the curves reading this ID, over all
// sounds of the set. The result is never empty, since ChooseValue divides by its width.
std::pair<double, double> TInspector::CurveRange(std::int32_t ID) const
{
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    if (TSounds* sounds = FMain.Sounds())
        for (int i = 0; i < sounds->Count(); ++i)
            for (const TExpression& e : Expressions(sounds->Get(i)))
                CoverRange(*e.Tree, ID, lo, hi);
    // No curve reads the value, so there is no range to go by.
    if (!(hi >= lo))
        return {0.0, 1.0};
    // A single x gets room on both sides: 5 gives 4 to 6.
    if (hi == lo)
        return {lo - 1, hi + 1};
    return {lo, hi};
}

// Sets the hold controls to where the chosen value stands, or disables them when none is chosen.
void TInspector::ChooseValue()
{
    const std::int32_t index = ChosenValue();
    edHold->setEnabled(index >= 0);
    sbHold->setEnabled(index >= 0);
    btnRelease->setEnabled(index >= 0 && FMain.Datasets().Held(index));
    if (index < 0)
        return;
    const TDataset d = FMain.Datasets().GetByIndex(index);
    const auto [lo, hi] = CurveRange(d.ID);
    // Without the blockers, merely showing the value in the controls would hold it.
    const QSignalBlocker quietEdit(edHold);
    const QSignalBlocker quietSlider(sbHold);
    edHold->setValue(d.Value);
    // In a range of 0 to 50 the value 12.5 lies at 0.25, step 250. A value outside the range puts
    // the slider at its end, while the number field still shows the value.
    sbHold->setValue(int(std::lround(std::clamp((d.Value - lo) / (hi - lo), 0.0, 1.0) * HoldSliderSteps)));
}

void TInspector::HoldTyped(double Value)
{
    const std::int32_t index = ChosenValue();
    if (index >= 0)
        Hold(index, static_cast<float>(Value));
}

void TInspector::HeldToggled(QTreeWidgetItem* Row)
{
    const std::int32_t index = lvValues->indexOfTopLevelItem(Row);
    if (index < 0)
        return;
    const bool checked = Row->checkState(colName) == Qt::Checked;
    // A change to the name cell's font arrives here as well; if the box agrees with the registry
    // there is nothing to do.
    if (checked == FMain.Datasets().Held(index))
        return;
    // Holds at the present value, so the tick alone does not move it.
    if (checked)
        Hold(index, FMain.Datasets().GetByIndex(index).Value);
    else
        Release(index);
}

// Holds the value, then calls TMain's timer routine directly, so that the change takes effect
// without waiting for its next tick.
void TInspector::Hold(std::int32_t Index, float Value)
{
    FMain.Datasets().Hold(Index, Value);
    FMain.RunTimerTimer(&FMain);
    Refresh();
}

void TInspector::Release(std::int32_t Index)
{
    FMain.Datasets().Release(Index);
    FMain.RunTimerTimer(&FMain);
    Refresh();
}

// Rebuilds the expression tree and the curves for one sound, or empties them for -1.
void TInspector::ChooseSound(int Sound)
{
    // Choosing the same sound again is skipped, unless its rows have been cleared and need to be
    // built anew.
    if (Sound == FSound && !FNodes.empty())
        return;
    FSound = Sound;
    // Goes before the clearing of the widget, which deletes the rows these entries point to.
    FNodes.clear();
    tvExpressions->clear();
    std::vector<TCurveView::TCurve> curves;
    TSounds* sounds = FMain.Sounds();
    if (sounds && Sound >= 0 && Sound < sounds->Count()) {
        if (cbSound->currentIndex() != Sound) {
            const QSignalBlocker quiet(cbSound);
            cbSound->setCurrentIndex(Sound);
        }
        for (const TExpression& e : Expressions(sounds->Get(Sound))) {
            const QString& name = e.Name;
            auto* top = new QTreeWidgetItem(tvExpressions, {name});
            // An expression reading an unknown value gets its name and nothing below it. As it
            // enters neither FNodes nor the curves, ShowSound does not evaluate it.
            if (Resolvable(*e.Tree, FMain.Datasets())) {
                AddTree(top, *e.Tree);
                CollectCurves(*e.Tree, name, curves, FMain.Datasets());
            }
        }
        tvExpressions->expandAll();
    }
    CurveView->SetCurves(std::move(curves));
    ShowSound();
}

// Adds one row per node, children below their parent, and notes each row with its node so that
// ShowSound can fill in the result. The nodes are not copied.
void TInspector::AddTree(QTreeWidgetItem* Parent, const TDependency& Node)
{
    auto* row = new QTreeWidgetItem(Parent, {NodeText(Node, FMain.Datasets())});
    if (Node.FDirection != dirNone) {
        const char* word = DirectionWord(Node.FDirection);
        row->setText(0, row->text(0) + QString::fromUtf8(", Richtung ") + QString::fromLatin1(word ? word : "?"));
    }
    FNodes.push_back({row, &Node});
    for (std::int32_t k = 0; k < Node.FChildren->Count(); ++k)
        AddTree(row, Node.FChildren->Get(k));
}

void TInspector::Refresh()
{
    // The set is still being built while it loads, so the window keeps what it last showed.
    if (FMain.Loading())
        return;
    ShowValues();
    ShowSound();
}

// Brings the rows and histories up to the registry's present size, then takes one sample of each
// value and updates its row.
void TInspector::ShowValues()
{
    TDatasets& datasets = FMain.Datasets();
    const qint64 now = FClock.elapsed();
    const bool grown = lvValues->topLevelItemCount() < datasets.Count();
    // Setting a check mark would otherwise reach HeldToggled, and the unchecked state of a new row
    // would release a value that is already held.
    const QSignalBlocker quiet(lvValues);
    while (lvValues->topLevelItemCount() < datasets.Count()) {
        const TDataset d = datasets.GetByIndex(lvValues->topLevelItemCount());
        auto* row = new QTreeWidgetItem(lvValues, {Spelled(d.Name), QString::number(d.ID)});
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(colName, Qt::Unchecked);
        row->setTextAlignment(colValue, Qt::AlignRight | Qt::AlignVCenter);
        row->setTextAlignment(colServer, Qt::AlignRight | Qt::AlignVCenter);
        row->setTextAlignment(colSince, Qt::AlignRight | Qt::AlignVCenter);
    }
    FHistory.resize(static_cast<std::size_t>(datasets.Count()));
    for (std::int32_t i = 0; i < datasets.Count(); ++i) {
        const TDataset d = datasets.GetByIndex(i);
        const bool held = datasets.Held(i);
        THistory& h = FHistory[static_cast<std::size_t>(i)];
        if (h.Samples.empty())
            h.Samples.resize(HistorySamples);
        // Compares the bits, because NaN is not equal even to itself and would count as a change
        // at each refresh.
        if (!h.Seen || std::bit_cast<std::uint32_t>(h.Last) != std::bit_cast<std::uint32_t>(d.Value)) {
            // The first sight of a value is not a change; until there is one, the "Seit" column
            // shows a dash.
            if (h.Seen)
                h.ChangedMs = now;
            h.Seen = true;
            h.Last = d.Value;
        }
        // Stored whether changed or not, so that the distance along the line stands for time.
        h.Samples[h.Next] = d.Value;
        h.Next = (h.Next + 1) % HistorySamples;
        h.Filled = std::min(h.Filled + 1, HistorySamples);

        QTreeWidgetItem* row = lvValues->topLevelItem(i);
        row->setCheckState(colName, held ? Qt::Checked : Qt::Unchecked);
        row->setText(colValue, Number(d.Value));
        // While a value is held, the column beside it shows what the server last gave; otherwise
        // it stays empty.
        row->setText(colServer, held ? Number(datasets.ServerValue(i)) : QString());
        // Changed at 2500 ms and now 4000 ms reads "1.5 s".
        row->setText(colSince, h.ChangedMs > 0 ? QString::number((now - h.ChangedMs) / 1000.0, 'f', 1) + " s"
                                               : QString::fromUtf8("–"));
        QFont font = row->font(colValue);
        font.setBold(held);
        row->setFont(colName, font);
        row->setFont(colValue, font);
    }
    // The history is not part of the tree's data, so the view does not notice new samples by
    // itself.
    lvValues->viewport()->update();
    // Until it is held, the value to hold at starts where the value stands.
    const std::int32_t chosen = ChosenValue();
    // The controls follow the value only while the user is neither typing nor dragging, which
    // would otherwise be overwritten. New rows also force an update.
    if (grown || (chosen >= 0 && !datasets.Held(chosen) && !edHold->hasFocus() && !sbHold->isSliderDown()))
        ChooseValue();
    btnRelease->setEnabled(chosen >= 0 && datasets.Held(chosen));
}

// Shows the chosen sound's stream settings, its level and the present result of each expression
// node.
void TInspector::ShowSound()
{
    TSounds* sounds = FMain.Sounds();
    TDirectSound* device = FMain.DXSound1.DSound();
    if (!sounds || FSound < 0 || FSound >= sounds->Count()) {
        laSettings->setText(QString::fromUtf8("Kein Klang gewählt"));
        if (device)
            device->Meter(nullptr);
        pbLevel->setValue(pbLevel->minimum());
        pbLevel->setFormat(QString::fromUtf8("Pegel: –"));
        return;
    }
    const TSound& sound = sounds->Get(FSound);
    const TAudioFileStream& stream = *sound.FStream;
    // Volume is in hundredths of a decibel: -600 shows as -6.00 dB.
    laSettings->setText(QString::fromUtf8("Lautstärke %1 dB   Pan %2   Frequenz %3 Hz   %4")
                            .arg(stream.Volume() / 100.0, 0, 'f', 2)
                            .arg(stream.Pan())
                            .arg(stream.Frequency())
                            .arg(QString::fromUtf8(stream.Playing() ? "spielt" : "spielt nicht")));
    // ChooseSound also comes here while the window is hidden; the test keeps it from attaching the
    // meter that hideEvent took off.
    if (device && isVisible()) {
        device->Meter(&stream);
        const float peak = device->MeterPeak();
        // A peak of 0.5 gives about -6.0 dB, -60 on the bar. The logarithm of zero is avoided:
        // silence becomes minus infinity, which the clamp turns into the bar's lower end and the
        // text into "still".
        const double db = peak > 0 ? 20.0 * std::log10(double(peak)) : -std::numeric_limits<double>::infinity();
        pbLevel->setValue(int(std::lround(std::clamp(db, double(MeterFloorDb), 0.0) * 10)));
        pbLevel->setFormat(std::isfinite(db) ? QString::fromUtf8("Pegel %1 dB").arg(db, 0, 'f', 1)
                                             : QString::fromUtf8("Pegel: still"));
    }
    TDatasets& datasets = FMain.Datasets();
    // Each node is evaluated on its own, with its own fault, so a failure shows at the rows it
    // affects and the others keep their numbers.
    for (const TNodeRow& n : FNodes) {
        TMathFault fault;
        const float v = Evaluate(*n.Node, datasets, fault);
        n.Row->setText(1, fault ? QString::fromUtf8("Fehler") : Number(v));
    }
    CurveView->ShowValues(datasets);
}

void TInspector::OpenDrive(const std::string& Path)
{
    // Loaded before anything is touched: if this throws, the drive already open stays as it was
    // and goes on playing.
    std::vector<TDriveStep> drive = LoadDriveFile(Path);
    PauseDrive();
    FDrive = std::move(drive);
    FDriveNext = 0;
    FDriveBase = 0;
    // The slider counts milliseconds, rounded up so that the last step can be reached: 12.3456 s
    // gives 12346.
    sbDrivePosition->setRange(0, int(std::ceil(FDrive.back().Seconds * 1000)));
    sbDrivePosition->setEnabled(true);
    btnPlayDrive->setEnabled(true);
    Say("Fahrt " + Path + ": " + std::to_string(FDrive.size()) + " Zeitpunkte");
    ShowDrivePosition();
}

// Seconds into the drive. While playing, the time since the clock was last started is added to
// FDriveBase: a base of 3.0 after 1.5 s gives 4.5. Whoever changes the base during playback must
// restart the clock as well.
double TInspector::DrivePosition() const
{
    return DrivePlaying() ? FDriveBase + FDriveClock.nsecsElapsed() / 1e9 : FDriveBase;
}

// Not a mere query: when connected, it also tells the user why the drive cannot run.
bool TInspector::ServerConnected()
{
    if (FMain.CliLink.CliSocket.State() != wsConnected)
        return false;
    Say("Das Hauptfenster ist mit einem Server verbunden; die Werte kommen immer nur aus einer Quelle. "
        "Trennen Sie die Verbindung, bevor Sie die Fahrt abspielen.");
    return true;
}

void TInspector::PlayDrive()
{
    if (FDrive.empty() || DrivePlaying() || ServerConnected())
        return;
    // As a server would: only the values the registry asks for.
    FAsked.clear();
    // Collected anew at each start. The IDs are narrowed to one byte, the type by which a step's
    // values are looked up in ApplyStep.
    for (std::int32_t i = 0; i < FMain.Datasets().Count(); ++i)
        FAsked.insert(static_cast<std::uint8_t>(FMain.Datasets().GetByIndex(i).ID));
    // Playing again after the end begins from the start.
    if (FDriveNext >= FDrive.size()) {
        FDriveNext = 0;
        FDriveBase = 0;
    }
    FDriveClock.start();
    FDriveTimer.start();
    btnPlayDrive->setText(QString::fromUtf8("Anhalten"));
    // Applies steps due at once, such as one at 0 s, without waiting for the first tick.
    DriveTick();
}

void TInspector::PauseDrive()
{
    if (!DrivePlaying())
        return;
    // Must come before the timer stops: once the drive no longer counts as playing, DrivePosition
    // returns the old base and the time played since would be lost.
    FDriveBase = DrivePosition();
    FDriveTimer.stop();
    btnPlayDrive->setText(QString::fromUtf8("Abspielen"));
    ShowDrivePosition();
}

// Jumps to a time, playing or not, and sets the values as they would stand there.
void TInspector::SeekDrive(double Seconds)
{
    if (FDrive.empty() || ServerConnected())
        return;
    // The last value of each ID up to that time. With ID 1 = 10 at 0 s, ID 2 = 5 at 2 s and ID 1 =
    // 20 at 4 s, seeking to 3 s applies 10 and 5 and leaves the third step as the next.
    std::map<std::uint8_t, float> latest;
    FDriveNext = 0;
    while (FDriveNext < FDrive.size() && FDrive[FDriveNext].Seconds <= Seconds) {
        for (const auto& [id, value] : FDrive[FDriveNext].Values)
            latest[id] = value;
        ++FDriveNext;
    }
    FDriveBase = Seconds;
    // The base already contains the new position, so time counted before the jump must not be
    // added to it.
    if (DrivePlaying())
        FDriveClock.start();
    TDriveStep step{Seconds, {latest.begin(), latest.end()}};
    ApplyStep(step);
    ShowDrivePosition();
}

void TInspector::DriveTick()
{
    // A set half loaded is not there to start; the steps due wait for it.
    if (FMain.Loading())
        return;
    const double now = DrivePosition();
    // Several steps may be due in one tick and are applied in order. DrivePlaying is asked each
    // time because applying a step can pause the drive, when the audio does not start.
    while (DrivePlaying() && FDriveNext < FDrive.size() && FDrive[FDriveNext].Seconds <= now)
        ApplyStep(FDrive[FDriveNext++]);
    if (DrivePlaying() && FDriveNext >= FDrive.size()) {
        PauseDrive();
        // PauseDrive has stored the clock's time, which may lie a little past the end; the
        // position is set to the last step itself.
        FDriveBase = FDrive.back().Seconds;
    }
    ShowDrivePosition();
}

void TInspector::ApplyStep(const TDriveStep& Step)
{
    // Seeking before the first playback gets here with the set still empty.
    if (FAsked.empty())
        for (std::int32_t i = 0; i < FMain.Datasets().Count(); ++i)
            FAsked.insert(static_cast<std::uint8_t>(FMain.Datasets().GetByIndex(i).ID));
    bool any = false;
    for (const auto& [id, value] : Step.Values)
        if (FAsked.count(id)) {
            FMain.Datasets().SetValueByID(id, value);
            any = true;
        }
    // A step with none of the values asked for does not set off a pass.
    if (!any)
        return;
    PassValues();
}

void TInspector::PassValues()
{
    // The first values start the audio, as a listener at the window would.
    if (!FMain.DXSound1.Primary().Playing() && FMain.Sounds()) {
        // click() does nothing on a disabled button, so it is enabled first.
        FMain.bStartStop->setEnabled(true);
        FMain.bStartStop->click();
        // The audio did not start. Pausing keeps each further step from trying again.
        if (!FMain.DXSound1.Primary().Playing()) {
            PauseDrive();
            return;
        }
    }
    // When this returns true, AfterDrivePass is not called for the step.
    if (FMain.ValuesArrived())
        return;
    // An optional hook, called after a step's values have been passed on.
    if (AfterDrivePass)
        AfterDrivePass();
}

void TInspector::ShowDrivePosition()
{
    if (FDrive.empty())
        return;
    // The clock can run past the last step between two ticks; the display stops at the end.
    const double at = std::min(DrivePosition(), FDrive.back().Seconds);
    // While the user drags the slider it is left alone, so that playback does not pull it from
    // under the mouse.
    if (!sbDrivePosition->isSliderDown()) {
        const QSignalBlocker quiet(sbDrivePosition);
        sbDrivePosition->setValue(int(std::lround(at * 1000)));
    }
    laDrive->setText(QString("%1 / %2 s").arg(at, 0, 'f', 2).arg(FDrive.back().Seconds, 0, 'f', 2));
}
