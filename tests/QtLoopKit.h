#pragma once
// Shared by the tests that run Qt's event loop without a window: the application object, waiting
// on a condition while events run, and the length-prefixed frame of the data server protocol.

#include <cstdint>
#include <functional>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>

// The process's one application object, made on first use.
inline QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "kora-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until Done() holds (true) or Ms milliseconds have passed (false).
inline bool WaitUntil(const std::function<bool()>& Done, int Ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > Ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Payload behind its 4-byte little-endian length.
inline std::string Frame(const std::string& Payload)
{
    const auto n = static_cast<std::uint32_t>(Payload.size());
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)} +
           Payload;
}
