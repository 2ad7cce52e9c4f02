#pragma once
// TMain: the program's one window. The user loads a sound set, connects to the data server,
// starts and stops the audio, and watches every sound's volume, pan and frequency. The window
// owns the registry, the loaded set, the audio device and the server link; its handlers are the
// glue between them. Everything runs on the main thread; no timer drives the sound update, a
// value message does (through the link's host callbacks below).

#include <functional>
#include <memory>
#include <string>

#include <QFileDialog>
#include <QWidget>

#include "link/uDataLink.h"
#include "audio/DXSounds.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class TDatasets;
class TInspector;
class TSounds;

class TMain : public QWidget, private IDataLinkHost {
    Q_OBJECT

public:
    // How FormCreate raises the main thread's priority; true when it was raised. Tests replace
    // it to see the refusal message.
    using TPriorityRaiser = std::function<bool()>;

    explicit TMain(TPriorityRaiser RaisePriority = nullptr);
    ~TMain() override;

    // The program title: window caption and caption of every message box.
    static const char* const Title;

    // Components, named as the window's design names them. Owned by the window.
    QPushButton* BtnLoad;
    TDXSound DXSound1;
    QFileDialog* dlgLoadSet;
    QTreeWidget* ListView1;
    QGroupBox* GroupBox1;
    QLabel* laServer;
    QLabel* Label5;
    QPushButton* btnConnect;
    QLineEdit* edServer;
    QComboBox* cbPort;
    QPushButton* bStartStop;
    TDataLink CliLink; // the socket CliSocket, the packet buffer CliSocketBuffer and the protocol

    void FormCreate(QObject* Sender);
    void BtnLoadClick(QObject* Sender);
    void btnConnectClick(QObject* Sender);
    void bStartStopClick(QObject* Sender);
    void CliSocketSessionClosed(QObject* Sender, std::uint16_t Error);
    // The refresh pass; an arithmetic fault ends it and is handed back, the list left as it was.
    std::exception_ptr RunTimerTimer(QObject* Sender);
    void FormClose(QObject* Sender);

    // A modal box with Text, the title as caption and one OK button. Text is UTF-8.
    void ShowMessage(const std::string& Text);

    TDatasets& Datasets() { return *FDatasets; }
    TSounds* Sounds() { return FSounds.get(); }
    // The set file loaded last, as chosen; empty before.
    const std::string& SetFile() const { return FSetFile; }
    // Whether a set is being loaded: the sounds are not all there yet.
    bool Loading() const { return FLoading; }

    // The inspector (Ctrl+I, or a double-click on a sound's row, which chooses that sound): a
    // window of its own beside this one, made at its first opening and kept until this one goes.
    // Sound: the row of the sound to show, -1 for the one shown before.
    void OpenInspector(int Sound = -1);
    TInspector* Inspector() { return FInspector.get(); }
    // Values that reached the registry from elsewhere than the server (the inspector's drive, a
    // value held by hand) go on as a value message's do: the start button is enabled and the
    // refresh pass runs.
    std::exception_ptr ValuesArrived();

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    // The link's view of the window.
    void LinkShowMessage(const std::string& Text) override;
    void LinkDisconnect() override;
    void LinkSessionConnected() override;
    void LinkEnableStart() override;
    std::exception_ptr LinkRunTimerTimer() override;
    void LinkSessionClosed(std::uint16_t Error) override;

    // Runs a handler; an error that escapes it is shown by the default error display, because
    // exceptions must not cross Qt's event loop.
    void Guard(const std::function<void()>& Handler);
    bool AudioStarted();
    void StopAudio();
    // Writes each stream's volume, pan and frequency into its row.
    void ShowStreams();
    // One row per sound of the set.
    void ListSounds();
    void KeyboardBackAfterDialog();

    TPriorityRaiser FRaisePriority;
    std::unique_ptr<TDatasets> FDatasets;
    std::unique_ptr<TSounds> FSounds;
    std::string FSetFile;
    std::unique_ptr<TInspector> FInspector;
    bool FLoading = false;         // a set is being loaded
    bool FCloseWhenLoaded = false; // the window was closed meanwhile
};
