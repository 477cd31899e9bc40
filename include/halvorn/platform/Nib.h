// Loading a main user-interface file: a Qt Designer .ui file from the
// bundle's resources, with its controller, outlets and actions.
//
// The file's top-level widget names its controller class in the dynamic
// property "controller". The controller, a QObject created from the class
// registry, then gets:
//  - outlets: every writable QObject-pointer Q_PROPERTY is set to the object of
//    the file with that object name (the top-level widget included);
//  - actions: every QAction of the file whose object name is a slot of the
//    controller, taking no argument or the sender (QObject*), triggers it;
//    a QAction named "terminate" is a quit request to the application;
//  - the application's delegate, when the top-level widget's dynamic property
//    "applicationDelegate" is true and the controller is an ApplicationDelegate;
//  - awakeFromNib(), when it has such an invokable method, after all of that.
// Then the top-level widget is shown. Closing it is a quit request when it is
// the last visible primary window (see Application).
#pragma once

#include <QString>

#include <functional>

#include "halvorn/Export.h"

class QObject;
class QWidget;

namespace halvorn {

using NibObjectFactory = std::function<QObject*()>;
using NibWidgetFactory = std::function<QWidget*(QWidget* parent)>;

// Registrations usually happen at static initialisation, through the two
// helpers below, so that a program's main needs no code for them.
HALVORN_EXPORT void RegisterNibClass(const QString& className, NibObjectFactory factory);
HALVORN_EXPORT void RegisterNibWidgetClass(const QString& className, NibWidgetFactory factory);

// Loads <resources>/<name>.ui with `owner` as the owner of its objects; they live
// until the owner goes. Returns false (and logs why) when nothing was loaded.
HALVORN_EXPORT bool LoadNibNamed(const QString& name, QObject* owner);

template <typename T>
struct NibClassRegistration {
  explicit NibClassRegistration(const char* className) {
    RegisterNibClass(QString::fromLatin1(className), [] { return static_cast<QObject*>(new T); });
  }
};

template <typename T>
struct NibWidgetRegistration {
  explicit NibWidgetRegistration(const char* className) {
    RegisterNibWidgetClass(QString::fromLatin1(className),
                           [](QWidget* parent) { return static_cast<QWidget*>(new T(parent)); });
  }
};

}  // namespace halvorn
