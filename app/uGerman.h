#pragma once
// The window speaks German throughout, Qt's own dialogs in it included (the open dialog, the
// buttons of a message box), whatever the user's locale.

class QCoreApplication;

// Installs Qt's German translations on App, where the system has them (Debian's
// qt6-translations-l10n); false where it has not, and Qt's dialogs stay English. Call once, on
// the main thread, before the first window.
bool SpeakGerman(QCoreApplication& App);
