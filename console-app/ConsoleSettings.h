// Ostrelle's settings: one QSettings file of its own (organisation and
// application "Ostrelle", so ~/.config/Ostrelle/Ostrelle.conf), holding the
// fixed-pitch font, the font zoom, the coloured-results switch and the
// scrollback (the input history has a file of its own, HistoryStore.h).
//
// Earlier versions kept typed lines there, which can be secrets: the file is
// kept readable by its owner only, and every change is written through at
// once, so that a quit, process.exit() or a crash right after a change loses
// nothing.
#pragma once

#include <QSettings>

#include <memory>

// The settings file: ~/.config/Ostrelle/Ostrelle.conf ($XDG_CONFIG_HOME in
// place of ~/.config when set).
QString ConsoleSettingsFileName();

// A fresh view of the settings, for reading: it reads what is in the file now.
// A file that is not a regular one (a FIFO, a device) is never opened: the
// log says so once, and the view holds nothing.
std::unique_ptr<QSettings> OpenConsoleSettings();

// Sets `key` to `value` (an invalid QVariant removes it) and writes the file
// now, private to its owner (mode 0600, its folder 0700 when made here).
// Returns false, and logs why, when the file could not be made private or
// written; nothing is written then.
bool WriteConsoleSetting(const QString& key, const QVariant& value);
