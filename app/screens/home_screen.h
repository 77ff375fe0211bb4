// The first screen of a signed-in session: the product, the ways to the
// conversations, devices and privacy screens, contact blocking and sign-out.
#pragma once

#include <QCoro/QCoroTask>
#include <functional>

#include "core/net/api_client.h"
#include "ui/page.h"

class HomeScreen : public ui::Page {
  Q_OBJECT
 public:
  static constexpr double kDrawerWidthFraction = 0.82;

  HomeScreen(ApiClient& api, std::function<QCoro::Task<>()> onSignOut, QWidget* parent = nullptr);

  // The drawer's entries and the screen's actions.
  QCoro::Task<> openConversations();
  QCoro::Task<> openDevices();
  QCoro::Task<> openPrivacy();
  QCoro::Task<> blockContact();
  QCoro::Task<> signOut();

 private:
  QWidget* buildBody();
  QWidget* buildDrawer();
  QCoro::Task<> pushPage(QWidget* page);

  ApiClient& api_;
  std::function<QCoro::Task<>()> onSignOut_;
};
