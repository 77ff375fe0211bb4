#include "screens/destinations.h"

#include "screens/conversations_screen.h"
#include "screens/device_link_screen.h"
#include "screens/discussion_screen.h"
#include "screens/privacy_screen.h"

QWidget* makeConversationsScreen(ApiClient& api) { return new ConversationsScreen(api); }
QWidget* makeDeviceLinkScreen(ApiClient& api) { return new DeviceLinkScreen(api); }
QWidget* makePrivacyScreen(ApiClient& api) { return new PrivacyScreen(api); }

QWidget* makeDiscussionScreen(ApiClient& api, const QString& conversationId, const QString& title,
                              SecureStorage storage, std::shared_ptr<ClientContext> context) {
  DiscussionScreenServices services;
  services.storage = std::move(storage);
  services.context = std::move(context);
  return new DiscussionScreen(api, conversationId, title, std::move(services));
}
