// How the system treats messages, keys and devices, in fixed text. Opening
// it confirms the account and device with the server, records them as the
// push-revocation journal's last identity and runs the background-delivery
// checks (which find nothing to do on this platform); their failures are
// not shown.
#pragma once

#include <QCoro/QCoroTask>
#include <optional>

#include "core/background/private_background_sync.h"
#include "core/background/private_notifications.h"
#include "core/background/unifiedpush_private.h"
#include "core/net/api_client.h"
#include "core/storage/secure_storage.h"
#include "ui/page.h"

class PrivacyScreen : public ui::Page {
  Q_OBJECT
 public:
  // `storage`: the secure store of the push-revocation journal and the
  // push registration (the app's own by default).
  explicit PrivacyScreen(ApiClient& api, SecureStorage storage = SecureStorage(), QWidget* parent = nullptr);

  // The checks that run when the screen opens; true once they have ended,
  // whichever way.
  bool checksDone() const { return checksDone_; }
  QCoro::Task<> _readPreference();

 private:
  QWidget* buildBody();
  UnifiedPushPrivate& unifiedPush();

  ApiClient& api_;
  SecureStorage storage_;
  PrivateNotifications notifications_;
  PrivateBackgroundSync backgroundSync_;
  std::optional<UnifiedPushPrivate> unifiedPush_;
  bool checksDone_ = false;
};
