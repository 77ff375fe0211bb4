#include "screens/destinations.h"

#include "screens/conversations_screen.h"
#include "screens/discussion_screen.h"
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
QWidget* makeDeviceLinkScreen(ApiClient&) { return plainPage("deviceLinkScreen", "Appareils"); }
QWidget* makePrivacyScreen(ApiClient&) { return plainPage("privacyScreen", "Confidentialité et sécurité"); }

QWidget* makeDiscussionScreen(ApiClient& api, const QString& conversationId, const QString& title,
                              SecureStorage storage, std::shared_ptr<ClientContext> context) {
  DiscussionScreenServices services;
  services.storage = std::move(storage);
  services.context = std::move(context);
  return new DiscussionScreen(api, conversationId, title, std::move(services));
}
