#pragma once
// TInspector: the main window's second window, for the designer of a set. It lists every value of
// the registry with its last 20 seconds; shows the chosen sound's expressions as their curves and
// trees with what each node gives now, the settings the update pass made of them and a level
// meter of what the mixer makes of the sound; holds a value by hand; plays a drive file in
// place of a server; and reads the set again when it is saved. Main thread only.
//
// The view is drawn from a 30 Hz timer while the window shows, never from the value path: however
// fast values arrive, the inspector costs them nothing. Closing it only hides it: held values
// stay held and a drive plays on.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "sound/uDriveFile.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSlider;
class QTreeWidget;
class QTreeWidgetItem;
class TCurveView;
class TDependency;
class TMain;
class TSetReload;

class TInspector : public QWidget {
public:
    explicit TInspector(TMain& Main);
    ~TInspector() override;

    // Shows the window (where it was last time) in front; Sound, a row of the main window's list,
    // is chosen unless it is -1.
    void Open(int Sound);
    // The main window loaded a set: its sounds and the checker's warnings are shown.
    void SetLoaded();
    // The main window's set is about to go: nothing of it is kept.
    void ForgetSet();
    // Run by the refresh pass before it updates the sounds: a set read again takes over there, as
    // at kora-klang --watch. True when it did, and the main window's list must follow.
    bool TakeOverReloaded();

    // Values held by hand, by registry index. While held, the server's values for it are kept
    // aside; each change runs the refresh pass at once.
    void Hold(std::int32_t Index, float Value);
    void Release(std::int32_t Index);

    // The drive: Open raises std::runtime_error for a file that cannot be read. Play and Seek are
    // refused (with a message) while the main window is connected to a server.
    void OpenDrive(const std::string& Path);
    void PlayDrive();
    void PauseDrive();
    // Moves to Seconds: each value takes the drive's last at or before then, and the pass runs.
    void SeekDrive(double Seconds);
    bool DrivePlaying() const { return FDriveTimer.isActive(); }
    double DrivePosition() const;
    // After each update pass a step of the drive ran without a fault.
    std::function<void()> AfterDrivePass;

    // Draws the view from the registry and the sounds as they are now.
    void Refresh();

    // Components, with German captions.
    QTreeWidget* lvValues;   // name (checked: held), ID, value, server's value, since, last 20 s
    QDoubleSpinBox* edHold;  // the chosen value, held at what is typed
    QSlider* sbHold;         // the same over the range the set's curves cover
    QPushButton* btnRelease;
    QComboBox* cbSound;
    QLabel* laSettings;      // volume (dB), pan, frequency (Hz), playing
    QProgressBar* pbLevel;   // the sound's peak in the mix, dB
    QTreeWidget* tvExpressions;
    TCurveView* CurveView;
    QPushButton* btnOpenDrive;
    QPushButton* btnPlayDrive;
    QSlider* sbDrivePosition;
    QLabel* laDrive;
    QCheckBox* cbReload;
    QListWidget* lbMessages;

    // Adds a line to the messages (UTF-8).
    void Say(const std::string& Text);

protected:
    void showEvent(QShowEvent* Event) override;
    void hideEvent(QHideEvent* Event) override;

public:
    // A value's last 20 s, one sample per refresh, oldest first from Next.
    struct THistory {
        std::vector<float> Samples; // ring, one per refresh
        std::size_t Next = 0;
        std::size_t Filled = 0;
        float Last = 0.0f;
        bool Seen = false;
        qint64 ChangedMs = 0;
    };

private:
    struct TNodeRow {
        QTreeWidgetItem* Row;
        const TDependency* Node;
    };

    void ShowValues();
    void ShowSound();
    void ChooseSound(int Sound);
    void ChooseValue();
    void HoldTyped(double Value);
    void HeldToggled(QTreeWidgetItem* Row);
    void ShowWarnings();
    void DriveTick();
    void ApplyStep(const TDriveStep& Step);
    // Runs the values just stored through the window as a value message's are.
    void PassValues();
    void ShowDrivePosition();
    // Whether the main window is connected to a server, which then is the one source of values;
    // says so when it is.
    bool ServerConnected();
    void ReloadToggled(bool On);
    void AddTree(QTreeWidgetItem* Parent, const TDependency& Node);
    std::int32_t ChosenValue() const;
    // The range of x the set's curves that read ID cover.
    std::pair<double, double> CurveRange(std::int32_t ID) const;

    TMain& FMain;
    QTimer FRefresh;
    QElapsedTimer FClock;
    std::vector<THistory> FHistory;
    std::vector<TNodeRow> FNodes;
    int FSound = -1;
    bool FRestored = false;

    std::vector<TDriveStep> FDrive;
    std::size_t FDriveNext = 0;
    double FDriveBase = 0; // seconds the drive stood at when FDriveClock started
    QElapsedTimer FDriveClock;
    QTimer FDriveTimer;
    std::set<std::uint8_t> FAsked;

    std::unique_ptr<TSetReload> FReload;
};
