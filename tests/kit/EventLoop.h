#pragma once
// For the tests that run Qt's event loop without a window: the application object, and waiting
// on a condition while events run.

#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace kit {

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

// Lets the event loop run for Ms milliseconds, for checks that something does NOT happen.
inline void Settle(int Ms = 100)
{
    WaitUntil([] { return false; }, Ms);
}

} // namespace kit
