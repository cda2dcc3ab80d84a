// The overlay-icon plugin: Dolphin asks it for the overlays of each item it draws and redraws an
// item when overlaysChanged() names it. Badges are the `emblem-velmora-<identifier>` icons of the
// hicolor theme that the other file managers draw too.
//
// Dolphin loads the plugin with QPluginLoader and calls it on its main thread, so getOverlays()
// answers from the shared client's cache at once; a badge that is not known yet is asked for and
// arrives later as overlaysChanged().
#include <KOverlayIconPlugin>
#include <QUrl>

#include "DolphinFinderClient.h"

namespace {

QStringList overlaysFor(const QString& identifier) {
  if (identifier.isEmpty()) return {};
  return {QStringLiteral("emblem-velmora-") + identifier};
}

}  // namespace

class VelmoraOverlayIconPlugin : public KOverlayIconPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "com.corvantix.velmora.OverlayIconPlugin" FILE "velmora-dolphin-overlays.json")

 public:
  explicit VelmoraOverlayIconPlugin(QObject* parent = nullptr) : KOverlayIconPlugin(parent) {
    if (auto* client = DolphinFinderClient::shared()) {
      connect(client, &DolphinFinderClient::badgeChanged, this, [this](const QString& path, const QString& identifier) {
        emit overlaysChanged(QUrl::fromLocalFile(path), overlaysFor(identifier));
      });
    }
  }

  QStringList getOverlays(const QUrl& item) override {
    auto* client = DolphinFinderClient::shared();
    if (!client) return {};
    return overlaysFor(client->badge(DolphinFinderClient::pathForUrl(item)));
  }
};

#include "VelmoraOverlayIconPlugin.moc"
