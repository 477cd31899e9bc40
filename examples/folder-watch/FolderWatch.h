// The controller of Folder Watch's window. FolderWatch.ui creates it and
// connects its outlets; awakeFromNib then gives script the global
// `folderWatch` with two native functions:
//   folderWatch.report(kind, name)  adds "HH:mm:ss  kind  name" to the list
//   folderWatch.setStatus(text)     shows text above the list
// Both also print their line on standard output, for terminals and tests.
#pragma once

#include <v8.h>

#include <QLabel>
#include <QListWidget>
#include <QObject>

#include <memory>

#include "halvorn/Halvorn.h"

class FolderWatch : public QObject {
  Q_OBJECT
  Q_PROPERTY(QListWidget* changeList READ changeList WRITE setChangeList)
  Q_PROPERTY(QLabel* statusLabel READ statusLabel WRITE setStatusLabel)

 public:
  // The list keeps the newest rows only, so that a folder that never rests
  // does not grow the window's memory without end.
  static constexpr int kMaxRows = 1000;

  QListWidget* changeList() const { return changeList_; }
  void setChangeList(QListWidget* list) { changeList_ = list; }
  QLabel* statusLabel() const { return statusLabel_; }
  void setStatusLabel(QLabel* label) { statusLabel_ = label; }

  Q_INVOKABLE void awakeFromNib();

 public slots:
  // The "Clear" action.
  void clearList();

 private:
  v8::Local<v8::Value> report(const v8::FunctionCallbackInfo<v8::Value>& info);
  v8::Local<v8::Value> setStatus(const v8::FunctionCallbackInfo<v8::Value>& info);

  QListWidget* changeList_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  // Script may call the functions for as long as the window lives.
  std::shared_ptr<halvorn::NodeJSFunction> report_;
  std::shared_ptr<halvorn::NodeJSFunction> setStatus_;
};
