// The bundle of a Halvorn program: its executable and a resource directory
// found from the executable's own path, holding main.js, lib/, the user-
// interface files and the information dictionary Info.json.
//
// The resource directory of /p/bin/name is the first that exists of
//   /p/share/name/          (installed)
//   /p/bin/name.resources/  (build tree)
// A program without either has no main bundle.
#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

#include "halvorn/Export.h"

namespace halvorn {

class HALVORN_EXPORT Bundle {
 public:
  static std::optional<Bundle> mainBundle();

  const QString& resourcePath() const { return resourcePath_; }
  // Info.json's top-level object; empty when the file is missing or unreadable.
  QVariantMap infoDictionary() const;

 private:
  explicit Bundle(QString resourcePath) : resourcePath_(std::move(resourcePath)) {}
  QString resourcePath_;
};

}  // namespace halvorn
