// The file-item action plugin: the repository menu in Dolphin's context menu, one submenu titled
// as the service's menu, with its items on or off as the service says. Built from the menu the
// service last pushed for the selected path (the overlay plugin has it asked as soon as the path
// shows a badge); when none is known yet the plugin asks for it and offers nothing this time,
// since the context menu is built on Dolphin's main thread and must not wait.
//
// A menu is offered for one selected item, or the folder behind a click on the background: an
// action names one path, and items of several repositories have no menu in common.
#include <KAbstractFileItemActionPlugin>
#include <KFileItem>
#include <KFileItemListProperties>
#include <KPluginFactory>
#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include "DolphinFinderClient.h"

class VelmoraFileItemActionPlugin : public KAbstractFileItemActionPlugin {
  Q_OBJECT

 public:
  VelmoraFileItemActionPlugin(QObject* parent, const QVariantList&) : KAbstractFileItemActionPlugin(parent) {}

  QList<QAction*> actions(const KFileItemListProperties& selection, QWidget* parentWidget) override {
    auto* client = DolphinFinderClient::shared();
    const KFileItemList items = selection.items();
    if (!client || items.size() != 1) return {};
    const KFileItem& item = items.first();
    QString path = DolphinFinderClient::pathForUrl(item.url());
    if (path.isEmpty() && !item.localPath().isEmpty()) path = DolphinFinderClient::pathForUrl(QUrl::fromLocalFile(item.localPath()));
    auto menu = client->menu(path);
    if (!menu) return {};

    // The actions live as long as this plugin, which the context menu's item actions own; the
    // submenu goes with its action.
    auto* top = new QAction(menu->title, this);
    auto* submenu = new QMenu(parentWidget);
    connect(top, &QObject::destroyed, submenu, &QObject::deleteLater);
    top->setMenu(submenu);
    bool lastWasSeparator = true;  // no separator at the top
    for (const auto& entry : std::as_const(menu->items)) {
      if (entry.state == DolphinFinderClient::MenuItem::State::Separator) {
        if (!lastWasSeparator) submenu->addSeparator();
        lastWasSeparator = true;
        continue;
      }
      lastWasSeparator = false;
      QAction* action = submenu->addAction(entry.title);
      bool actionable = entry.state == DolphinFinderClient::MenuItem::State::On && !entry.name.isEmpty();
      action->setEnabled(actionable);
      if (!actionable) continue;
      action->setData(entry.name);
      connect(action, &QAction::triggered, this, [this, name = entry.name, path] {
        auto* current = DolphinFinderClient::shared();
        if (!current || !current->sendAction(name, path)) {
          emit error(tr("Velmora is not running: %1 on %2 was not passed on.").arg(name, path));
        }
      });
    }
    return {top};
  }
};

K_PLUGIN_CLASS_WITH_JSON(VelmoraFileItemActionPlugin, "velmora-dolphin-actions.json")

#include "VelmoraFileItemActionPlugin.moc"
