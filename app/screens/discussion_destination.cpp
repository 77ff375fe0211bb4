/*
 * Builds the discussion screen behind a plain QWidget pointer, moving the store and the shared
 * context into the services it receives.
 */
#include "screens/discussion_destination.h"

#include "screens/discussion_screen.h"

QWidget* makeDiscussionScreen(ApiClient& api, const QString& conversationId, const QString& title,
                              SecureStorage storage, std::shared_ptr<ClientContext> context) {
  DiscussionScreenServices services;
  services.storage = std::move(storage);
  services.context = std::move(context);
  return new DiscussionScreen(api, conversationId, title, std::move(services));
}
