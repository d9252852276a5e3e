// What the content pages need from the main window: the flows that belong to the whole
// window (adding a torrent, subscribing, the channel list, tray messages) and the window's
// shared parts. The main window implements it; tests give a stand-in.
#pragma once

#include <QString>
#include <QVariant>

class QSettings;
class QWidget;

namespace corvane::gui {

class AddToChannelDialog;
class EventRequestManager;

class ContentHost {
 public:
  virtual ~ContentHost() = default;

  // The window's add-download flow for a link (a row's download button, a double click).
  virtual void handle_uri(const QString& uri) = 0;
  virtual void on_channel_subscribe(const QVariantMap& channel) = 0;
  virtual void on_channel_unsubscribe(const QVariantMap& channel) = 0;
  virtual void tray_show_message(const QString& title, const QString& text) = 0;
  // The channel list of the left menu loads again.
  virtual void load_channels() = 0;
  virtual AddToChannelDialog* add_to_channel_dialog() const = 0;
  virtual EventRequestManager* events_manager() const = 0;
  virtual QSettings* gui_settings() const = 0;
  // The window that overlay dialogs cover.
  virtual QWidget* dialog_parent() = 0;
};

}  // namespace corvane::gui
