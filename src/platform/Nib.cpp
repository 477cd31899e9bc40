#include "halvorn/platform/Nib.h"

#include <QAction>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSet>
#include <QUiLoader>
#include <QWidget>
#include <QXmlStreamReader>

#include <algorithm>
#include <memory>

#include "halvorn/Log.h"
#include "halvorn/platform/Application.h"
#include "halvorn/platform/Bundle.h"

namespace halvorn {

namespace {

struct NibRegistry {
  QHash<QString, NibObjectFactory> classes;
  QHash<QString, NibWidgetFactory> widgets;
};

// Per program, not per application: filled during static initialisation by
// the program's own registration objects, before main and so before any
// application object exists, which therefore cannot own it. Made on first
// use, so that it exists before any other static object asks for it, and
// never destroyed: a static destructor may still register or load.
NibRegistry& Registry() {
  static NibRegistry* registry = new NibRegistry;
  return *registry;
}

class NibUiLoader : public QUiLoader {
 public:
  using QUiLoader::QUiLoader;
  QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
    const auto factory = Registry().widgets.constFind(className);
    if (factory == Registry().widgets.constEnd()) return QUiLoader::createWidget(className, parent, name);
    QWidget* widget = (*factory)(parent);
    widget->setObjectName(name);
    return widget;
  }
};

// The widget classes a .ui file makes.
QSet<QString> WidgetClasses(const QByteArray& ui) {
  QSet<QString> classes;
  QXmlStreamReader xml(ui);
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("widget")) {
      const QString name = xml.attributes().value(QLatin1String("class")).toString();
      if (!name.isEmpty()) classes.insert(name);
    }
  }
  return classes;
}

// Qt's loader loads every designer plugin in the library paths as it is made
// (Debian's Qt has one, for QQuickWidget, which brings in Qt Quick and QML):
// about a quarter of loading Ostrelle's window, for widgets no file of it
// names. So it is made with no library path, and the plugins are added only
// for a file with a class that neither Qt's own widgets nor the registry's
// have, which only a plugin can make. Qt's own widgets come first whatever
// the plugins offer, so a file of those alone loads the same either way.
std::unique_ptr<NibUiLoader> LoaderFor(const QSet<QString>& classes) {
  const QStringList libraryPaths = QCoreApplication::libraryPaths();
  QCoreApplication::setLibraryPaths({});
  auto loader = std::make_unique<NibUiLoader>();
  QCoreApplication::setLibraryPaths(libraryPaths);
  const QStringList qtWidgets = loader->availableWidgets();
  const bool needsPlugins = std::any_of(classes.cbegin(), classes.cend(), [&qtWidgets](const QString& name) {
    return !qtWidgets.contains(name) && !Registry().widgets.contains(name);
  });
  if (needsPlugins) {
    for (const QString& path : libraryPaths) loader->addPluginPath(QDir(path).filePath(QStringLiteral("designer")));
  }
  return loader;
}

QObject* FindNamed(QWidget* root, const QString& name) {
  if (root->objectName() == name) return root;
  return root->findChild<QObject*>(name);
}

void ConnectOutlets(QObject* controller, QWidget* root) {
  const QMetaObject* meta = controller->metaObject();
  for (int i = 0; i < meta->propertyCount(); ++i) {
    const QMetaProperty property = meta->property(i);
    if (!property.isWritable() || !(property.metaType().flags() & QMetaType::PointerToQObject)) continue;
    QObject* target = FindNamed(root, QString::fromLatin1(property.name()));
    if (!target) continue;
    if (!property.write(controller, QVariant::fromValue(target))) {
      Log("LoadNibNamed: outlet %s of %s does not take a %s", property.name(), meta->className(),
          target->metaObject()->className());
    }
  }
}

void ConnectAction(QAction* action, QObject* controller) {
  const QString name = action->objectName();
  if (name == QLatin1String("terminate")) {
    QObject::connect(action, &QAction::triggered, action, [] { Application::sharedApplication()->terminate(); });
    return;
  }
  const QMetaObject* meta = controller->metaObject();
  const QByteArray withSender = name.toLatin1() + "(QObject*)";
  const QByteArray withoutSender = name.toLatin1() + "()";
  int index = meta->indexOfMethod(withSender);
  const bool passSender = index >= 0;
  if (!passSender) index = meta->indexOfMethod(withoutSender);
  if (index < 0) return;
  const QMetaMethod method = meta->method(index);
  QObject::connect(action, &QAction::triggered, controller, [controller, method, action, passSender] {
    if (passSender) {
      method.invoke(controller, Qt::DirectConnection, Q_ARG(QObject*, action));
    } else {
      method.invoke(controller, Qt::DirectConnection);
    }
  });
}

QObject* CreateController(QWidget* root) {
  const QString className = root->property("controller").toString();
  if (className.isEmpty()) return nullptr;
  const auto factory = Registry().classes.constFind(className);
  if (factory == Registry().classes.constEnd()) {
    Log("LoadNibNamed: no controller class %s is registered", qPrintable(className));
    return nullptr;
  }
  QObject* controller = (*factory)();
  controller->setParent(root);
  return controller;
}

}  // namespace

void RegisterNibClass(const QString& className, NibObjectFactory factory) {
  Registry().classes.insert(className, std::move(factory));
}

void RegisterNibWidgetClass(const QString& className, NibWidgetFactory factory) {
  Registry().widgets.insert(className, std::move(factory));
}

bool LoadNibNamed(const QString& name, QObject* owner) {
  const std::optional<Bundle> bundle = Bundle::mainBundle();
  if (!bundle) return false;
  QString fileName = name.endsWith(QLatin1String(".ui")) ? name : name + QStringLiteral(".ui");
  QFile file(QDir(bundle->resourcePath()).filePath(fileName));
  if (!file.open(QIODevice::ReadOnly)) {
    Log("LoadNibNamed: cannot open %s", qPrintable(file.fileName()));
    return false;
  }
  QByteArray ui = file.readAll();
  QBuffer contents(&ui);
  contents.open(QIODevice::ReadOnly);
  const std::unique_ptr<NibUiLoader> loader = LoaderFor(WidgetClasses(ui));
  loader->setWorkingDirectory(QDir(bundle->resourcePath()));
  QWidget* root = loader->load(&contents);
  if (!root) {
    Log("LoadNibNamed: %s: %s", qPrintable(file.fileName()), qPrintable(loader->errorString()));
    return false;
  }
  if (owner) QObject::connect(owner, &QObject::destroyed, root, &QObject::deleteLater);

  if (QObject* controller = CreateController(root)) {
    ConnectOutlets(controller, root);
    for (QAction* action : root->findChildren<QAction*>()) ConnectAction(action, controller);
    if (root->property("applicationDelegate").toBool()) {
      if (auto* delegate = dynamic_cast<ApplicationDelegate*>(controller)) {
        Application::sharedApplication()->setDelegate(delegate);
      }
    }
    if (controller->metaObject()->indexOfMethod("awakeFromNib()") >= 0) {
      QMetaObject::invokeMethod(controller, "awakeFromNib", Qt::DirectConnection);
    }
  } else {
    for (QAction* action : root->findChildren<QAction*>()) {
      if (action->objectName() == QLatin1String("terminate")) ConnectAction(action, nullptr);
    }
  }

  root->show();
  return true;
}

}  // namespace halvorn
