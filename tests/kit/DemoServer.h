#pragma once
// kora-demo-server as a real process, for the tests that talk to it or run a front end against it.

#include <string>

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "tests/kit/EventLoop.h"

namespace kit {

// The server (Program) on a free port of 127.0.0.1, started with Args; stopped when the object
// goes. A server that does not come to listen fails the test.
class TDemoServer {
public:
    TDemoServer(const QString& Program, const QStringList& Args)
    {
        App();
        FProcess.setProgram(Program);
        FProcess.setArguments(QStringList{"--port", "0"} + Args);
        FProcess.start();
        const QRegularExpression listening("listening on 127\\.0\\.0\\.1:(\\d+)");
        WaitUntil([&] {
            const auto m = listening.match(QString::fromStdString(Stderr()));
            if (m.hasMatch())
                Port = m.captured(1).toUShort();
            return Port != 0 || FProcess.state() == QProcess::NotRunning;
        });
        EXPECT_NE(Port, 0) << Stderr();
    }
    ~TDemoServer()
    {
        FProcess.terminate();
        FProcess.waitForFinished(5000);
    }
    TDemoServer(const TDemoServer&) = delete;
    TDemoServer& operator=(const TDemoServer&) = delete;

    // Everything it has said on stderr so far.
    const std::string& Stderr()
    {
        FStderr += FProcess.readAllStandardError().toStdString();
        return FStderr;
    }
    bool Says(const std::string& Text) { return Stderr().find(Text) != std::string::npos; }

    quint16 Port = 0;

private:
    QProcess FProcess;
    std::string FStderr;
};

} // namespace kit
