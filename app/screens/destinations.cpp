#include "screens/destinations.h"

#include "screens/conversations_screen.h"
#include "screens/device_link_screen.h"
#include "screens/privacy_screen.h"
#include "ui/page.h"

namespace {

QWidget* plainPage(const char* objectName, const char* title) {
  auto* page = new ui::Page();
  page->setObjectName(QString::fromLatin1(objectName));
  page->setTitle(QString::fromUtf8(title));
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("pageBody"));
  body->setAttribute(Qt::WA_StyledBackground);
  page->setBody(body);
  return page;
}

}  // namespace

QWidget* makeConversationsScreen(ApiClient& api) { return new ConversationsScreen(api); }
QWidget* makeDeviceLinkScreen(ApiClient& api) { return new DeviceLinkScreen(api); }
QWidget* makePrivacyScreen(ApiClient& api) { return new PrivacyScreen(api); }

QWidget* makeDiscussionScreen(ApiClient&, const QString& conversationId, const QString& title) {
  QWidget* page = plainPage("discussionScreen", "");
  static_cast<ui::Page*>(page)->setTitle(title);
  page->setProperty("conversationId", conversationId);
  return page;
}
