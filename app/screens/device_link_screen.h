// The devices of the signed-in account as the server knows them: renaming
// an active one, and the temporary code that links a new device.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <optional>
#include <vector>

#include "core/base/json_value.h"
#include "core/net/api_client.h"
#include "models/device_link.h"
#include "ui/page.h"

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

// What a device card shows.
struct DeviceCardText {
  QString title;     // the name, or "Appareil"
  QString subtitle;  // "Révoqué", "Cet appareil" or "Appareil associé"
  bool revoked = false;

  static DeviceCardText of(const Json& device);
};

// A link code's expiry in local time, as "yyyy-MM-dd HH:mm:ss.zzz".
QString deviceLinkExpiryText(const QDateTime& expiresAt);

class DeviceLinkScreen : public ui::Page {
  Q_OBJECT
 public:
  static constexpr int kMaxNameLength = 80;

  explicit DeviceLinkScreen(ApiClient& api, QWidget* parent = nullptr);

  // State.
  bool isLoading() const { return loading_; }
  bool isBusy() const { return busy_; }
  const std::optional<QString>& errorText() const { return error_; }
  const Json& devices() const { return devices_; }
  const std::optional<DeviceLink>& link() const { return link_; }

  // Parts, for tests and screenshots.
  QPushButton* createButton() const { return createButton_; }
  QLabel* linkTokenLabel() const { return linkToken_; }
  QLabel* linkExpiryLabel() const { return linkExpiry_; }
  QLabel* errorLabel() const { return errorLabel_; }
  // The card widgets shown, in list order.
  const std::vector<QPointer<QWidget>>& cards() const { return cards_; }
  // Sets the list (and optionally a code) as a successful load would, for screenshots.
  void showDevices(Json devices, std::optional<DeviceLink> link = std::nullopt);

  // The operations.
  QCoro::Task<> loadDevices();
  QCoro::Task<> createLink();
  QCoro::Task<> renameDevice(Json device);

 private:
  QWidget* buildBody();
  QWidget* makeCard(const Json& device);
  void render();

  ApiClient& api_;
  std::optional<DeviceLink> link_;
  Json devices_ = Json::array();
  bool busy_ = false;
  bool loading_ = true;
  std::optional<QString> error_;

  QVBoxLayout* cardsLayout_ = nullptr;
  std::vector<QPointer<QWidget>> cards_;
  std::vector<Json> shown_;  // the device map each card was made from
  QWidget* spinner_ = nullptr;
  QLabel* empty_ = nullptr;
  QPushButton* createButton_ = nullptr;
  QWidget* linkBox_ = nullptr;
  QLabel* linkToken_ = nullptr;
  QLabel* linkExpiry_ = nullptr;
  QLabel* errorLabel_ = nullptr;
};
