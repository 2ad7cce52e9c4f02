#include "app/uGerman.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool SpeakGerman(QCoreApplication& App)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    QLocale::setDefault(german);
    // Lives as long as the application: a translator must outlive its installation.
    auto* qt = new QTranslator(&App);
    if (!qt->load(german, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete qt;
        return false;
    }
    return QCoreApplication::installTranslator(qt);
}
